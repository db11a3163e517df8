"""Shared set-up of the Python tests: the product library through the package, and the test-only
library built beside it (TOVI_TEST_LIBRARY), which adds pending calls with test bodies, encoding
echoes and log events on top of the same frame."""

import ctypes
import os
import unittest

import tovi
from tovi._ffi import FfiBuffer, FfiCallStatus

_test_library = None


def test_library():
    """The test-only library as a checked tovi.NativeLibrary with its test exports bound."""
    global _test_library
    if _test_library is None:
        path = os.environ.get("TOVI_TEST_LIBRARY")
        if not path:
            raise unittest.SkipTest("TOVI_TEST_LIBRARY is not set")
        lib = tovi.NativeLibrary(path)
        u64, status = ctypes.c_uint64, ctypes.POINTER(FfiCallStatus)
        lib.future_ready_buffer = lib.function("tovi_test_future_ready_buffer", [FfiBuffer], u64)
        lib.future_failure = lib.function("tovi_test_future_failure", [FfiBuffer], u64)
        lib.future_ready_u8 = lib.function("tovi_test_future_ready_u8", [ctypes.c_uint8], u64)
        lib.future_ready_i64 = lib.function("tovi_test_future_ready_i64", [ctypes.c_int64], u64)
        lib.future_ready_f64 = lib.function("tovi_test_future_ready_f64", [ctypes.c_double], u64)
        lib.future_ready_void = lib.function("tovi_test_future_ready_void", [], u64)
        lib.future_from_thread = lib.function("tovi_test_future_from_thread", [FfiBuffer], u64)
        lib.gate_new = lib.function("tovi_test_gate_new", [], u64)
        lib.future_gate = lib.function("tovi_test_future_gate", [u64], u64)
        lib.gate_open = lib.function("tovi_test_gate_open", [u64, FfiBuffer], ctypes.c_bool)
        lib.gate_drop = lib.function("tovi_test_gate_drop", [u64], None)
        lib.live_bodies = lib.function("tovi_test_live_bodies", [], ctypes.c_int64)
        lib.echo = lib.function("tovi_test_echo", [ctypes.c_uint32, FfiBuffer, status], FfiBuffer)
        lib.emit_log = lib.function("tovi_test_emit_log", [ctypes.c_uint8, FfiBuffer, FfiBuffer], None)
        _test_library = lib
    return _test_library
