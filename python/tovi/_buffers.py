"""Moving bytes in and out of library-owned buffers, and reading call statuses."""

import ctypes

from ._errors import ToviCallCancelled, ToviError
from ._ffi import CALL_CANCELLED, CALL_ERROR, CALL_SUCCESS, FfiBorrowedBytes, FfiCallStatus


def new_status():
    """A status preset as the interface asks: code 0 and the empty buffer (ctypes zero-fills)."""
    return FfiCallStatus()


def buffer_bytes(buffer):
    """The bytes in use of a buffer, copied (the buffer is left alone)."""
    if not buffer.len:
        return b""
    return ctypes.string_at(buffer.data, buffer.len)


def free_buffer(lib, buffer):
    status = FfiCallStatus()
    lib.buffer_free(buffer, ctypes.byref(status))
    if status.code != CALL_SUCCESS:
        raise_for_status(lib, status)


def take_buffer(lib, buffer):
    """The bytes of a buffer the library handed over, which is then given back to the library."""
    data = buffer_bytes(buffer)
    free_buffer(lib, buffer)
    return data


def to_buffer(lib, data):
    """A new library buffer holding a copy of `data` (bytes, or a str as UTF-8)."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    elif type(data) is not bytes:
        data = bytes(data)
    size = len(data)
    if size > 0x7FFFFFFF:
        # Borrowed bytes carry a signed 32-bit length: grow a buffer and fill it instead.
        status = new_status()
        buffer = lib.buffer_alloc(size, ctypes.byref(status))
        raise_for_status(lib, status)
        ctypes.memmove(buffer.data, data, size)
        return buffer
    # The library only reads the lent bytes during the call; `data` outlives it.
    borrowed = FfiBorrowedBytes(size, ctypes.cast(data, ctypes.c_void_p) if size else None)
    status = FfiCallStatus()
    buffer = lib.buffer_from_bytes(borrowed, ctypes.byref(status))
    if status.code != CALL_SUCCESS:
        raise_for_status(lib, status)
    return buffer


def raise_for_status(lib, status):
    """Raises the failure a status reports: ToviError with the library's text, or ToviCallCancelled."""
    if status.code == CALL_SUCCESS:
        return
    if status.code == CALL_CANCELLED:
        raise ToviCallCancelled("the call's result is gone (cancelled or already taken)")
    message = ""
    if status.error_buf.len or status.error_buf.capacity:
        raw = buffer_bytes(status.error_buf)
        free_status = new_status()
        lib.buffer_free(status.error_buf, ctypes.byref(free_status))
        message = raw.decode("utf-8", errors="replace")
    if status.code == CALL_ERROR:
        raise ToviError(message or "the library reported an error")
    raise ToviError(message)
