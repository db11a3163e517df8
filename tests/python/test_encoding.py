"""The value layout in Python, and every record round-tripped through the library's own readers
and writers (the test-only library's echo export)."""

import ctypes
import math
import struct
import unittest

import tovi
from tovi import records
from tovi._buffers import new_status, raise_for_status, take_buffer, to_buffer
from tovi._encoding import Reader, Writer, read_string, read_top_level, write_string, write_top_level
from tovi.records import ToviExecutionStep, ToviMemoryEntry, ToviMemoryKind, ToviRunResult, ToviToolSpec

from support import test_library

OPTIONAL_STRING, STRINGS, TOOL_SPECS, MEMORY_ENTRIES, RUN_RESULT, EXECUTION_STEP = range(1, 7)


def read_optional_string(reader):
    return reader.optional(read_string)


def read_strings(reader):
    return reader.sequence(read_string)


class PythonLayoutTest(unittest.TestCase):
    def test_reading_errors_have_the_library_texts(self):
        cases = [
            (b"", read_optional_string, "not enough bytes remaining in buffer (0 < 1)"),
            (b"\x02", read_optional_string, "unexpected tag byte for Option"),
            (b"\x00\x00", read_optional_string, "junk data left in buffer after lifting (count: 1)"),
            (b"\x00\x00\x00\x01\x00\x00\x00\x05ab", read_strings, "not enough bytes remaining in buffer (2 < 5)"),
            (b"\xff\xff\xff\xff", read_strings, "out of range integral type conversion attempted"),
            (b"\x7f\xff\xff\xff\x00", read_strings, "not enough bytes remaining in buffer (1 < 4)"),
            (b"\x00\x00\x00\x01\xc3", Reader.string, "incomplete utf-8 byte sequence from index 0"),
            (b"\x00\x00\x00\x03a\xffb", Reader.string, "invalid utf-8 sequence of 1 bytes from index 1"),
            (b"\x00\x00\x00\x04x\xe2\x82y", Reader.string, "invalid utf-8 sequence of 2 bytes from index 1"),
        ]
        for data, read, text in cases:
            with self.subTest(data=data):
                with self.assertRaises(tovi.ToviDecodeError) as caught:
                    read_top_level(data, read)
                self.assertEqual(str(caught.exception), text)
        for number in (0, 5, -1):
            data = b"\x00\x00\x00\x01" + b"\x00" * 8 + struct.pack(">i", number) + b"\x00" * 12
            with self.assertRaisesRegex(tovi.ToviDecodeError, f"^Invalid ToviMemoryKind enum value: {number}$"):
                records.decode_sequence(ToviMemoryEntry, data)

    def test_writer_layout(self):
        self.assertEqual(write_top_level("ab", lambda w, v: w.optional(v, write_string)), b"\x01\x00\x00\x00\x02ab")
        self.assertEqual(write_top_level(None, lambda w, v: w.optional(v, write_string)), b"\x00")
        step = ToviExecutionStep(1, "a", "b", "")
        self.assertEqual(
            records.encode(step), b"\x00" * 7 + b"\x01" + b"\x00\x00\x00\x01a" + b"\x00\x00\x00\x01b" + b"\x00" * 4
        )
        self.assertEqual(records.encode(ToviRunResult("")), b"\x00" * 8)
        with self.assertRaises(tovi.ToviEncodeError):
            Writer().count(1 << 31)

    def test_numbers_are_big_endian(self):
        w = Writer()
        w.u16(0x0102)
        w.i32(-2)
        w.f32(1.5)
        w.u64(1 << 63)
        data = w.to_bytes()
        self.assertEqual(data, b"\x01\x02\xff\xff\xff\xfe\x3f\xc0\x00\x00\x80" + b"\x00" * 7)
        r = Reader(data)
        self.assertEqual((r.u16(), r.i32(), r.f32(), r.u64()), (0x0102, -2, 1.5, 1 << 63))
        r.finish()


class LibraryRoundTripTest(unittest.TestCase):
    def setUp(self):
        self.lib = test_library()

    def echo(self, kind, data):
        status = new_status()
        out = self.lib.echo(kind, to_buffer(self.lib, data), ctypes.byref(status))
        raise_for_status(self.lib, status)
        return take_buffer(self.lib, out)

    def test_every_record_round_trips_through_the_library(self):
        specs = [ToviToolSpec("search", "Search the w\u00e9b", '{"type":"object"}'), ToviToolSpec("", "", "")]
        entries = [
            ToviMemoryEntry("s-1", "likes tea \u2615", ToviMemoryKind.PREFERENCE, 0.75, 1_700_000_000_000_000_000),
            ToviMemoryEntry("s-1", "", ToviMemoryKind.RECENT, -1.0, 0),
        ]
        steps = [ToviExecutionStep(1, "Understand", "model", "thinking"), ToviExecutionStep(2, "Act", "tool", "\n")]
        result = ToviRunResult("r\u00e9ponse", steps)
        cases = [
            (OPTIONAL_STRING, write_top_level("\u00e9t\u00e9", lambda w, v: w.optional(v, write_string)),
             read_optional_string, "\u00e9t\u00e9"),
            (OPTIONAL_STRING, b"\x00", read_optional_string, None),
            (STRINGS, write_top_level(["a", "", "\u2603"], lambda w, v: w.sequence(v, write_string)), read_strings,
             ["a", "", "\u2603"]),
            (TOOL_SPECS, records.encode_sequence(specs), lambda r: r.sequence(ToviToolSpec.read), specs),
            (MEMORY_ENTRIES, records.encode_sequence(entries), lambda r: r.sequence(ToviMemoryEntry.read), entries),
            (RUN_RESULT, records.encode(result), ToviRunResult.read, result),
            (EXECUTION_STEP, records.encode(steps[0]), ToviExecutionStep.read, steps[0]),
        ]
        for kind, data, read, expected in cases:
            with self.subTest(kind=kind):
                echoed = self.echo(kind, data)
                self.assertEqual(echoed, data)
                self.assertEqual(read_top_level(echoed, read), expected)

    def test_the_library_refuses_bad_input_with_the_argument_message(self):
        cases = [
            (OPTIONAL_STRING, b"\x02", "unexpected tag byte for Option"),
            (STRINGS, b"", "not enough bytes remaining in buffer (0 < 4)"),
            (STRINGS, b"\x00\x00\x00\x00\x01", "junk data left in buffer after lifting (count: 1)"),
            (STRINGS, b"\x00\x00\x00\x01\x00\x00\x00\x01\xc3", "incomplete utf-8 byte sequence from index 0"),
            (MEMORY_ENTRIES, b"\x00\x00\x00\x01" + b"\x00" * 8 + b"\x00\x00\x00\x05" + b"\x00" * 12,
             "Invalid ToviMemoryKind enum value: 5"),
        ]
        for kind, data, reason in cases:
            with self.subTest(data=data):
                with self.assertRaises(tovi.ToviError) as caught:
                    self.echo(kind, data)
                self.assertEqual(str(caught.exception), f"Failed to convert arg 'value':\n{reason}")
                # The Python reader agrees.
                with self.assertRaisesRegex(tovi.ToviDecodeError, "^" + reason.replace("(", r"\(").replace(")", r"\)")):
                    read_top_level(data, {OPTIONAL_STRING: read_optional_string, STRINGS: read_strings,
                                          MEMORY_ENTRIES: lambda r: r.sequence(ToviMemoryEntry.read)}[kind])

    def test_float_scores_keep_their_bits(self):
        entries = [ToviMemoryEntry("k", "c", ToviMemoryKind.ENTITY, score, 1) for score in (math.inf, -0.0, 0.1)]
        echoed = records.decode_sequence(ToviMemoryEntry, self.echo(MEMORY_ENTRIES, records.encode_sequence(entries)))
        self.assertEqual([e.score for e in echoed], [math.inf, -0.0, struct.unpack(">f", struct.pack(">f", 0.1))[0]])
        self.assertEqual(math.copysign(1, echoed[1].score), -1)


if __name__ == "__main__":
    unittest.main()
