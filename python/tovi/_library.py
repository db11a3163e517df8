"""Finding, loading and checking the native library.

The library is looked up in this order: the path in the environment variable TOVI_LIBRARY; the
package folder; the build tree of a source checkout (the folder named by TOVI_BUILD_DIR, then
build*/ folders beside python/). Once loaded, its contract version and its thirty checksums are
compared with the table this package was made for (checksums.def, shared with the library's
sources); a library built for another interface is refused.
"""

import ctypes
import os
import re
import sys
import threading
from pathlib import Path
from typing import Optional, Union

from ._errors import ToviLibraryError
from ._ffi import FfiBorrowedBytes, FfiBuffer, FfiCallStatus, FfiFutureContinuation

_PACKAGE_DIR = Path(__file__).resolve().parent
_TABLE_FILE = _PACKAGE_DIR / "checksums.def"

# The result families of pending calls and their C value types.
FUTURE_FAMILIES = {
    "u8": ctypes.c_uint8,
    "i8": ctypes.c_int8,
    "u16": ctypes.c_uint16,
    "i16": ctypes.c_int16,
    "u32": ctypes.c_uint32,
    "i32": ctypes.c_int32,
    "u64": ctypes.c_uint64,
    "i64": ctypes.c_int64,
    "f32": ctypes.c_float,
    "f64": ctypes.c_double,
    "buffer": FfiBuffer,
    "void": None,
}


def library_file_name():
    if sys.platform == "win32":
        return "tovi_py.dll"
    if sys.platform == "darwin":
        return "libtovi_py.dylib"
    return "libtovi_py.so"


def read_interface_table(path=_TABLE_FILE):
    """The contract version and the {export name: value} checksums of the shared table."""
    version = None
    checksums = {}
    for line in Path(path).read_text(encoding="utf-8").splitlines():
        match = re.fullmatch(r"\s*TOVI_CONTRACT_VERSION\((\d+)\)\s*", line)
        if match:
            version = int(match.group(1))
            continue
        match = re.fullmatch(r"\s*TOVI_CHECKSUM\((\w+),\s*(\d+)\)\s*", line)
        if match:
            checksums[match.group(1)] = int(match.group(2))
    if version is None or len(checksums) != 30:
        raise ToviLibraryError(f"tovi: the interface table {path} is damaged")
    return version, checksums


def find_library():
    """The path of the library to load, or ToviLibraryError naming every place looked at."""
    explicit = os.environ.get("TOVI_LIBRARY")
    if explicit:
        if not Path(explicit).is_file():
            raise ToviLibraryError(f"tovi: TOVI_LIBRARY names {explicit}, which is not a file")
        return Path(explicit)
    name = library_file_name()
    candidates = [_PACKAGE_DIR / name]
    build_dir = os.environ.get("TOVI_BUILD_DIR")
    if build_dir:
        candidates.append(Path(build_dir) / name)
    checkout = _PACKAGE_DIR.parent.parent
    candidates.append(checkout / "build" / name)
    candidates.extend(sorted(checkout.glob("build*/" + name)))
    for candidate in candidates:
        if candidate.is_file():
            return candidate
    looked = ", ".join(str(c) for c in candidates)
    raise ToviLibraryError(f"tovi: cannot find {name}; set TOVI_LIBRARY or build the library (looked at: {looked})")


class FutureFamily:
    """The four pending-call exports of one result family."""

    def __init__(self, lib, family):
        value_type = FUTURE_FAMILIES[family]
        handle = ctypes.c_uint64
        self.name = family
        self.poll = lib.function(f"ffi_tovi_py_future_poll_{family}", [handle, FfiFutureContinuation, handle], None)
        self.complete = lib.function(
            f"ffi_tovi_py_future_complete_{family}", [handle, ctypes.POINTER(FfiCallStatus)], value_type
        )
        self.cancel = lib.function(f"ffi_tovi_py_future_cancel_{family}", [handle], None)
        self.free = lib.function(f"ffi_tovi_py_future_free_{family}", [handle], None)


class NativeLibrary:
    """One loaded library with the frame's exports bound and its interface checked."""

    def __init__(self, path, table=None):
        self.path = Path(path)
        try:
            self.cdll = ctypes.CDLL(str(self.path))
        except OSError as error:
            raise ToviLibraryError(f"tovi: cannot load {self.path}: {error}") from None
        self._bind_frame()
        version, checksums = table if table is not None else read_interface_table()
        self.check_interface(version, checksums)

    def _function(self, name, argtypes, restype):
        try:
            function = getattr(self.cdll, name)
        except AttributeError:
            raise ToviLibraryError(f"tovi: {self.path} does not export {name}; it is not a tovi library") from None
        function.argtypes = argtypes
        function.restype = restype
        return function

    def _bind_frame(self):
        status = ctypes.POINTER(FfiCallStatus)
        self.buffer_alloc = self._function("ffi_tovi_py_buffer_alloc", [ctypes.c_uint64, status], FfiBuffer)
        self.buffer_from_bytes = self._function("ffi_tovi_py_buffer_from_bytes", [FfiBorrowedBytes, status], FfiBuffer)
        self.buffer_free = self._function("ffi_tovi_py_buffer_free", [FfiBuffer, status], None)
        self.buffer_reserve = self._function(
            "ffi_tovi_py_buffer_reserve", [FfiBuffer, ctypes.c_uint64, status], FfiBuffer
        )
        self.contract_version = self._function("ffi_tovi_py_contract_version", [], ctypes.c_uint32)
        self.init_logger = self._function("tovi_py_fn_func_init_logger", [FfiBuffer, status], None)
        self.futures = {family: FutureFamily(self, family) for family in FUTURE_FAMILIES}

    def function(self, name, argtypes, restype):
        """Binds one more export (used by the object layers built on this frame)."""
        return self._function(name, argtypes, restype)

    def check_interface(self, version, checksums):
        found = self.contract_version()
        if found != version:
            raise ToviLibraryError(
                f"tovi: {self.path} was built for contract version {found}, but this package needs "
                f"version {version}; install a matching library"
            )
        for name, expected in checksums.items():
            actual = self._function(name, [], ctypes.c_uint16)()
            if actual != expected:
                raise ToviLibraryError(
                    f"tovi: {self.path} does not match this package: {name} returned {actual}, "
                    f"expected {expected}; install a matching library"
                )

    def metadata(self, name, size):
        """The bytes of one exported metadata record."""
        return bytes((ctypes.c_uint8 * size).in_dll(self.cdll, name))


_lock = threading.Lock()
_library = None

_kept = {}  # (id(library), name) -> (library, what was made for it)
_kept_lock = threading.RLock()


def _renew_locks():
    """In a forked child: locks another parent thread may have held at the fork are made anew."""
    global _lock, _kept_lock
    _lock = threading.Lock()
    _kept_lock = threading.RLock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_renew_locks)


def kept_for_library(lib, name, make):
    """What `make(lib)` returns, made once per loaded library and name and kept, with the library,
    for the rest of the process (the library may use it until the process ends)."""
    with _kept_lock:
        entry = _kept.get((id(lib), name))
        if entry is None:
            entry = (lib, make(lib))
            _kept[(id(lib), name)] = entry
        return entry[1]


def library():
    """The process's library, found and checked on first use."""
    global _library
    with _lock:
        if _library is None:
            _library = NativeLibrary(find_library())
        return _library


def load_library(path: Optional[Union[str, os.PathLike]] = None) -> NativeLibrary:
    """Loads and checks the library at ``path`` (by default the one found through TOVI_LIBRARY, the
    package folder or a checkout's build folder) and makes it the library that objects created
    from now on use; raises ToviLibraryError when it cannot be loaded or was built for another
    interface."""
    global _library
    loaded = NativeLibrary(path if path is not None else find_library())
    with _lock:
        _library = loaded
    return loaded
