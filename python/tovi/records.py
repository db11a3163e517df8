"""The records that cross the interface.

Each record has one field table, ``_FIELDS``: its fields in wire order, each with the codec that
writes and reads it. Writing, reading and the checks made when a record is created all follow that
table. The encoding belongs to the record types (``ToviToolSpec.read(reader)``,
``ToviToolSpec.write(writer, spec)``), not to their instances: it is package plumbing, kept off
the records' public face.
"""

import enum
from dataclasses import dataclass, field
from typing import List

from ._encoding import F32, STRING, U64, Codec, Reader, Writer, read_top_level, sequence_of, write_top_level


class _WireRecord(type):
    """The type of a record class: its encoding, following the class's field table."""

    def write(cls, writer: Writer, record) -> None:
        for name, codec in cls._FIELDS:
            codec.write(writer, getattr(record, name))

    def read(cls, reader: Reader):
        return cls(*(codec.read(reader) for _name, codec in cls._FIELDS))

    @property
    def codec(cls) -> Codec:
        return Codec(cls.write, cls.read)


@dataclass
class ToviToolSpec(metaclass=_WireRecord):
    """One host tool: its ``name``, its ``description`` and ``parameters_json``, the JSON text of
    its parameters."""

    name: str
    description: str
    parameters_json: str

    _FIELDS = (("name", STRING), ("description", STRING), ("parameters_json", STRING))


@dataclass
class ToviExecutionStep(metaclass=_WireRecord):
    """One numbered step of an agent run: ``index`` (from 1), ``phase``, ``kind`` and ``detail``."""

    index: int
    phase: str
    kind: str
    detail: str

    _FIELDS = (("index", U64), ("phase", STRING), ("kind", STRING), ("detail", STRING))


@dataclass
class ToviRunResult(metaclass=_WireRecord):
    """A run's final text, ``content``, and its ``steps`` (ToviExecutionStep items, in order)."""

    content: str
    steps: List[ToviExecutionStep] = field(default_factory=list)

    _FIELDS = (("content", STRING), ("steps", sequence_of(ToviExecutionStep.codec)))


class ToviMemoryKind(enum.IntEnum):
    """The kind of a recalled memory entry, numbered from 1 on the wire."""

    RECENT = 1
    SUMMARY = 2
    ENTITY = 3
    PREFERENCE = 4


_MEMORY_KIND = Codec(
    lambda writer, kind: writer.i32(int(ToviMemoryKind(kind))),
    lambda reader: ToviMemoryKind(reader.enum_number(len(ToviMemoryKind), "ToviMemoryKind")),
)


@dataclass
class ToviMemoryEntry(metaclass=_WireRecord):
    """One item a host memory store recalls: ``key``, ``content``, ``kind`` (a ToviMemoryKind),
    ``score`` and ``timestamp_ns``."""

    key: str
    content: str
    kind: ToviMemoryKind
    score: float
    timestamp_ns: int

    _FIELDS = (("key", STRING), ("content", STRING), ("kind", _MEMORY_KIND), ("score", F32), ("timestamp_ns", U64))


def encode(record) -> bytes:
    """The top-level encoding of one record."""
    return write_top_level(record, type(record).write)


def decode(record_type, data: bytes):
    """Reads one record of `record_type` that fills `data` exactly."""
    return read_top_level(data, record_type.read)


def encode_sequence(records) -> bytes:
    return write_top_level(list(records), lambda w, items: w.sequence(items, lambda w2, r: type(r).write(w2, r)))


def decode_sequence(record_type, data: bytes):
    return read_top_level(data, lambda r: r.sequence(record_type.read))
