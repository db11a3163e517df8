"""The Python side of an exported object: one handle, standing for one reference.

The library's methods take over the reference that the handle passed to them carries, so every call
passes a fresh clone (`_handle_for_call`) and the object keeps its own reference until `close`.

An object belongs to the process that made it: its worker thread lives there. A process made by
os.fork() has a copy of the object but no thread behind it, so a call there could never be
served; it is refused at once instead, and closing the copy leaves the library alone.
"""

import ctypes
import os
import threading

from ._buffers import new_status, raise_for_status

# How many forks separate this process from the one that imported the package; an object made
# here records it.
_forks = 0


def _forked():
    global _forks
    _forks += 1


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forked)


class ExportedObject:
    """Base of the classes over an exported object; subclasses name their clone and free exports."""

    _CLONE_EXPORT = None  # e.g. "tovi_py_fn_clone_toviagent"
    _FREE_EXPORT = None  # e.g. "tovi_py_fn_free_toviagent"

    def __init__(self, lib, handle):
        if not handle:
            raise ValueError("an exported object needs a live handle")
        self._lib = lib
        self._handle = handle
        self._forks = _forks
        self._lock = threading.Lock()
        status = ctypes.POINTER(type(new_status()))
        self._clone = lib.function(self._CLONE_EXPORT, [ctypes.c_uint64, status], ctypes.c_uint64)
        self._free = lib.function(self._FREE_EXPORT, [ctypes.c_uint64, status], None)

    def _made_in_another_process(self):
        return getattr(self, "_forks", _forks) != _forks

    def _refuse_if_made_in_another_process(self):
        """Raises RuntimeError in a process forked after the object was made. Every call asks this
        first, before any other check: in such a process nothing else about the call matters."""
        if self._made_in_another_process():
            name = type(self).__name__
            raise RuntimeError(
                f"{name} was made in another process: this one was forked from it (os.fork(), or a "
                f"multiprocessing pool or process with the fork start method) after the {name} was made, "
                f"and the thread that serves the {name} stayed in that process, so this call could never be "
                f"served. Make the {name} in the process that uses it (with multiprocessing, in the function "
                f"the process runs, or use the \"spawn\" start method).")

    def _handle_for_call(self):
        """A new reference for one call, which takes it over."""
        self._refuse_if_made_in_another_process()
        with self._lock:
            if not self._handle:
                raise ValueError(f"{type(self).__name__} is closed")
            status = new_status()
            return self._clone(self._handle, ctypes.byref(status))

    @property
    def closed(self) -> bool:
        """True once ``close`` has been called."""
        return not getattr(self, "_handle", 0)

    def close(self) -> None:
        """Releases this object's reference; the library destroys the object when it was the last."""
        if self._made_in_another_process():
            self._handle = 0  # a copy: the reference belongs to the process that made the object
            return
        with self._lock:
            handle, self._handle = self._handle, 0
        if handle:
            status = new_status()
            self._free(handle, ctypes.byref(status))
            raise_for_status(self._lib, status)

    def _describe(self):
        """What the repr shows besides the class name (set up by the subclass)."""
        return ""

    def __repr__(self) -> str:
        if not hasattr(self, "_description"):
            return f"<{type(self).__name__} (not created)>"
        state = " closed" if self.closed else ""
        return f"<{type(self).__name__} {self._describe()}{state}>"

    def __enter__(self):
        """Returns the object itself; leaving the block closes it."""
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass
