"""The records that cross the interface, with their encodings (field order is wire order)."""

import enum
from dataclasses import dataclass, field
from typing import List

from ._encoding import Reader, Writer, read_top_level, write_top_level


@dataclass
class ToviToolSpec:
    """One host tool: its name, description and the JSON text of its parameters."""

    name: str
    description: str
    parameters_json: str

    def write(self, writer: Writer):
        writer.string(self.name)
        writer.string(self.description)
        writer.string(self.parameters_json)

    @classmethod
    def read(cls, reader: Reader):
        return cls(reader.string(), reader.string(), reader.string())


@dataclass
class ToviExecutionStep:
    """One numbered step of an agent run."""

    index: int
    phase: str
    kind: str
    detail: str

    def write(self, writer: Writer):
        writer.u64(self.index)
        writer.string(self.phase)
        writer.string(self.kind)
        writer.string(self.detail)

    @classmethod
    def read(cls, reader: Reader):
        return cls(reader.u64(), reader.string(), reader.string(), reader.string())


@dataclass
class ToviRunResult:
    """A run's final text and its steps."""

    content: str
    steps: List[ToviExecutionStep] = field(default_factory=list)

    def write(self, writer: Writer):
        writer.string(self.content)
        writer.sequence(self.steps, lambda w, step: step.write(w))

    @classmethod
    def read(cls, reader: Reader):
        return cls(reader.string(), reader.sequence(ToviExecutionStep.read))


class ToviMemoryKind(enum.IntEnum):
    """The kind of a recalled memory entry, numbered from 1 on the wire."""

    RECENT = 1
    SUMMARY = 2
    ENTITY = 3
    PREFERENCE = 4

    def write(self, writer: Writer):
        writer.i32(int(self))

    @classmethod
    def read(cls, reader: Reader):
        return cls(reader.enum_number(len(cls), "ToviMemoryKind"))


@dataclass
class ToviMemoryEntry:
    """One item a host memory store recalls."""

    key: str
    content: str
    kind: ToviMemoryKind
    score: float
    timestamp_ns: int

    def write(self, writer: Writer):
        writer.string(self.key)
        writer.string(self.content)
        ToviMemoryKind(self.kind).write(writer)
        writer.f32(self.score)
        writer.u64(self.timestamp_ns)

    @classmethod
    def read(cls, reader: Reader):
        return cls(reader.string(), reader.string(), ToviMemoryKind.read(reader), reader.f32(), reader.u64())


def encode(record) -> bytes:
    """The top-level encoding of one record."""
    return write_top_level(record, lambda w, r: r.write(w))


def decode(record_type, data: bytes):
    """Reads one record of `record_type` that fills `data` exactly."""
    return read_top_level(data, record_type.read)


def encode_sequence(records) -> bytes:
    return write_top_level(list(records), lambda w, items: w.sequence(items, lambda w2, r: r.write(w2)))


def decode_sequence(record_type, data: bytes):
    return read_top_level(data, lambda r: r.sequence(record_type.read))
