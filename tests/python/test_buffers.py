"""Buffers through the package: from bytes, alloc, reserve, free, and failures as ToviError."""

import ctypes
import unittest

import tovi
from tovi._buffers import buffer_bytes, free_buffer, new_status, raise_for_status, take_buffer, to_buffer
from tovi._ffi import FfiBuffer


class BufferTest(unittest.TestCase):
    def setUp(self):
        self.lib = tovi.library()

    def call(self, function, *args):
        status = new_status()
        result = function(*args, ctypes.byref(status))
        raise_for_status(self.lib, status)
        return result

    def test_bytes_round_trip_through_library_buffers(self):
        for data in [b"", b"a", bytes(range(256)), "h\u00e9llo \u2603".encode("utf-8"), b"\xc3"]:
            buffer = to_buffer(self.lib, data)
            self.assertEqual(buffer.len, len(data))
            self.assertEqual(buffer.capacity, len(data))
            self.assertEqual(take_buffer(self.lib, buffer), data)

    def test_alloc_and_reserve(self):
        buffer = self.call(self.lib.buffer_alloc, 16)
        self.assertEqual((buffer.capacity, buffer.len), (16, 16))
        self.assertEqual(buffer_bytes(buffer), bytes(16))
        ctypes.memmove(buffer.data, b"0123456789", 10)
        buffer.len = 10
        same = self.call(self.lib.buffer_reserve, buffer, 6)
        self.assertEqual((same.capacity, same.len, same.data), (16, 10, buffer.data))
        grown = self.call(self.lib.buffer_reserve, same, 7)
        self.assertEqual((grown.capacity, grown.len), (32, 10))
        self.assertEqual(buffer_bytes(grown), b"0123456789")
        free_buffer(self.lib, grown)
        empty = self.call(self.lib.buffer_reserve, FfiBuffer(0, 0, None), 3)
        self.assertEqual((empty.capacity, empty.len), (8, 0))
        free_buffer(self.lib, empty)

    def test_faults_raise_the_library_text(self):
        with self.assertRaisesRegex(tovi.ToviError, "^capacity overflow$"):
            self.call(self.lib.buffer_alloc, 1 << 63)
        with self.assertRaisesRegex(tovi.ToviError, "^FfiBuffer has a null data pointer but a non-zero length$"):
            free_buffer(self.lib, FfiBuffer(0, 5, None))
        buffer = to_buffer(self.lib, b"abc")
        with self.assertRaisesRegex(tovi.ToviError, "^capacity overflow$"):
            self.call(self.lib.buffer_reserve, buffer, (1 << 64) - 2)


if __name__ == "__main__":
    unittest.main()
