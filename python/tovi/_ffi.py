"""The C records of the library's interface, as ctypes types."""

import ctypes

# FfiCallStatus codes.
CALL_SUCCESS = 0
CALL_ERROR = 1
CALL_UNEXPECTED_ERROR = 2
CALL_CANCELLED = 3

# Poll codes handed to a pending call's continuation.
FUTURE_READY = 0
FUTURE_WAKE = 1


class FfiBuffer(ctypes.Structure):
    """A library-owned byte buffer {capacity, len, data}; only the library allocates and frees it."""

    _fields_ = [
        ("capacity", ctypes.c_uint64),
        ("len", ctypes.c_uint64),
        ("data", ctypes.c_void_p),
    ]


class FfiBorrowedBytes(ctypes.Structure):
    """Bytes lent to the library for one call."""

    _fields_ = [
        ("len", ctypes.c_int32),
        ("data", ctypes.c_void_p),
    ]


class FfiCallStatus(ctypes.Structure):
    """The out-record of a call: code 0 success, 2 failure with its text in error_buf, 3 cancelled."""

    _fields_ = [
        ("code", ctypes.c_int8),
        ("error_buf", FfiBuffer),
    ]


FfiFutureContinuation = ctypes.CFUNCTYPE(None, ctypes.c_uint64, ctypes.c_int8)

assert ctypes.sizeof(FfiBuffer) == 24
assert ctypes.sizeof(FfiBorrowedBytes) == 16
assert ctypes.sizeof(FfiCallStatus) == 32
