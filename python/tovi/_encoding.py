"""The byte layout of values that cross the interface: big-endian numbers, nothing padded.

A nested string is a signed 32-bit byte length and its UTF-8 bytes; an optional value a tag byte
(0 absent, 1 present) then the value; a sequence a signed 32-bit count then the items; an
enumeration a signed 32-bit number counting from 1; a record its fields in order; an object handle
8 bytes. A top-level string is the bytes alone. The reader refuses bad input with the library's own
texts.
"""

import struct
from typing import Any, Callable, NamedTuple

from ._errors import ToviDecodeError, ToviEncodeError

_MAX_LENGTH = 0x7FFFFFFF


def _utf8_error_text(data, error):
    if error.reason == "unexpected end of data" and error.end == len(data):
        return f"incomplete utf-8 byte sequence from index {error.start}"
    return f"invalid utf-8 sequence of {error.end - error.start} bytes from index {error.start}"


class Reader:
    """Reads values one after another; raises ToviDecodeError at the first problem."""

    def __init__(self, data):
        self._data = bytes(data)
        self._pos = 0

    @property
    def remaining(self):
        return len(self._data) - self._pos

    def _take(self, n):
        if self.remaining < n:
            raise ToviDecodeError(f"not enough bytes remaining in buffer ({self.remaining} < {n})")
        chunk = self._data[self._pos : self._pos + n]
        self._pos += n
        return chunk

    def _number(self, fmt, size):
        return struct.unpack(fmt, self._take(size))[0]

    def u8(self):
        return self._number(">B", 1)

    def i8(self):
        return self._number(">b", 1)

    def u16(self):
        return self._number(">H", 2)

    def i16(self):
        return self._number(">h", 2)

    def u32(self):
        return self._number(">I", 4)

    def i32(self):
        return self._number(">i", 4)

    def u64(self):
        return self._number(">Q", 8)

    def i64(self):
        return self._number(">q", 8)

    def f32(self):
        return self._number(">f", 4)

    def f64(self):
        return self._number(">d", 8)

    def handle(self):
        return self.u64()

    def count(self):
        n = self.i32()
        if n < 0:
            raise ToviDecodeError("out of range integral type conversion attempted")
        return n

    def string(self):
        raw = self._take(self.count())
        try:
            return raw.decode("utf-8")
        except UnicodeDecodeError as error:
            raise ToviDecodeError(_utf8_error_text(raw, error)) from None

    def optional(self, item):
        tag = self.u8()
        if tag == 0:
            return None
        if tag != 1:
            raise ToviDecodeError("unexpected tag byte for Option")
        return item(self)

    def sequence(self, item):
        return [item(self) for _ in range(self.count())]

    def enum_number(self, variants, type_name):
        n = self.i32()
        if not 1 <= n <= variants:
            raise ToviDecodeError(f"Invalid {type_name} enum value: {n}")
        return n

    def finish(self):
        if self.remaining:
            raise ToviDecodeError(f"junk data left in buffer after lifting (count: {self.remaining})")


def read_top_level(data, item):
    """Reads one value that must fill `data` exactly."""
    reader = Reader(data)
    value = item(reader)
    reader.finish()
    return value


class Writer:
    """Appends values; `to_bytes` gives the encoding."""

    def __init__(self):
        self._parts = []

    def _number(self, fmt, value):
        try:
            self._parts.append(struct.pack(fmt, value))
        except struct.error as error:
            raise ToviEncodeError(f"{value!r} does not fit: {error}") from None

    def u8(self, v):
        self._number(">B", v)

    def i8(self, v):
        self._number(">b", v)

    def u16(self, v):
        self._number(">H", v)

    def i16(self, v):
        self._number(">h", v)

    def u32(self, v):
        self._number(">I", v)

    def i32(self, v):
        self._number(">i", v)

    def u64(self, v):
        self._number(">Q", v)

    def i64(self, v):
        self._number(">q", v)

    def f32(self, v):
        self._number(">f", v)

    def f64(self, v):
        self._number(">d", v)

    def handle(self, v):
        self.u64(v)

    def count(self, n, what="sequence"):
        if n > _MAX_LENGTH:
            raise ToviEncodeError(f"{what} too long for the encoding ({n})")
        self.i32(n)

    def string(self, text):
        raw = text.encode("utf-8") if isinstance(text, str) else bytes(text)
        self.count(len(raw), "string")
        self._parts.append(raw)

    def optional(self, value, item):
        if value is None:
            self.u8(0)
        else:
            self.u8(1)
            item(self, value)

    def sequence(self, items, item):
        items = list(items)
        self.count(len(items))
        for value in items:
            item(self, value)

    def to_bytes(self):
        return b"".join(self._parts)


def write_top_level(value, item):
    writer = Writer()
    item(writer, value)
    return writer.to_bytes()


class Codec(NamedTuple):
    """How one kind of value is written and read: the two directions of one layout."""

    write: Callable[[Writer, Any], None]
    read: Callable[[Reader], Any]


STRING = Codec(Writer.string, Reader.string)
U64 = Codec(Writer.u64, Reader.u64)
F32 = Codec(Writer.f32, Reader.f32)
HANDLE = Codec(Writer.handle, Reader.handle)


def sequence_of(item):
    """The codec of a sequence of `item` values."""
    return Codec(lambda writer, values: writer.sequence(values, item.write), lambda reader: reader.sequence(item.read))


def optional_of(item):
    """The codec of an optional `item` value (None when absent)."""
    return Codec(lambda writer, value: writer.optional(value, item.write), lambda reader: reader.optional(item.read))


STRINGS = sequence_of(STRING)
OPTIONAL_STRING = optional_of(STRING)


def encode_value(codec, value):
    """The top-level encoding of one value."""
    return write_top_level(value, codec.write)


def read_string(reader):
    return reader.string()


def write_string(writer, text):
    writer.string(text)
