"""The records that cross the interface.

Each record has one field table, ``_FIELDS``: its fields in wire order, each with the codec that
writes and reads it and the check that a new record's value passes (which may also convert it: a
dict given as ``parameters_json`` becomes its JSON text). Writing, reading and the checks made
when a record is created all follow that table. The encoding belongs to the record types
(``ToviToolSpec.read(reader)``, ``ToviToolSpec.write(writer, spec)``), not to their instances: it
is package plumbing, kept off the records' public face.
"""

import enum
import json
from dataclasses import dataclass, field
from typing import List

from ._encoding import F32, STRING, U64, Codec, Reader, Writer, read_top_level, sequence_of, write_top_level


class _WireRecord(type):
    """The type of a record class: its encoding, following the class's field table."""

    def write(cls, writer: Writer, record) -> None:
        for name, codec, _check in cls._FIELDS:
            codec.write(writer, getattr(record, name))

    def read(cls, reader: Reader):
        return cls(*(codec.read(reader) for _name, codec, _check in cls._FIELDS))

    @property
    def codec(cls) -> Codec:
        return Codec(cls.write, cls.read)


class _Record(metaclass=_WireRecord):
    """Base of the records: a new record's fields are checked against its field table."""

    def __post_init__(self):
        for name, _codec, check in self._FIELDS:
            setattr(self, name, check(getattr(self, name), f"{type(self).__name__}.{name}"))


def _text(value, name):
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, got {type(value).__name__}")
    return value


def _json_text(value, name):
    if isinstance(value, (dict, list)):
        return json.dumps(value)
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a JSON text (str), a dict or a list, got {type(value).__name__}")
    return value


def _whole_number(largest):
    def check(value, name):
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"{name} must be an int, got {type(value).__name__}")
        if not 0 <= value <= largest:
            raise ValueError(f"{name} must be from 0 to {largest}, got {value}")
        return value

    return check


_u64 = _whole_number(0xFFFFFFFFFFFFFFFF)


def _number(value, name):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a float, got {type(value).__name__}")
    return value


def _list_of(item_type):
    def check(value, name):
        if not isinstance(value, list):
            raise TypeError(f"{name} must be a list of {item_type.__name__}, got {type(value).__name__}")
        for item in value:
            if not isinstance(item, item_type):
                raise TypeError(f"{name} must hold {item_type.__name__} items, got {type(item).__name__}")
        return value

    return check


@dataclass
class ToviToolSpec(_Record):
    """One host tool: its ``name``, its ``description`` and ``parameters_json``, the JSON Schema of
    its arguments as text (a dict or list given here is written as JSON text). Every field is
    checked when the record is made: a wrong type is a TypeError at once.

        ToviToolSpec("weather", "The weather of a city.",
                     {"type": "object", "properties": {"city": {"type": "string"}}})
    """

    name: str
    description: str
    parameters_json: str

    _FIELDS = (("name", STRING, _text), ("description", STRING, _text), ("parameters_json", STRING, _json_text))


@dataclass
class ToviExecutionStep(_Record):
    """One numbered step of an agent run: ``index`` (from 1), ``phase``, ``kind`` and ``detail``."""

    index: int
    phase: str
    kind: str
    detail: str

    _FIELDS = (("index", U64, _u64), ("phase", STRING, _text), ("kind", STRING, _text), ("detail", STRING, _text))


@dataclass
class ToviRunResult(_Record):
    """A run's final text, ``content``, and its ``steps`` (ToviExecutionStep items, in order)."""

    content: str
    steps: List[ToviExecutionStep] = field(default_factory=list)

    _FIELDS = (
        ("content", STRING, _text),
        ("steps", sequence_of(ToviExecutionStep.codec), _list_of(ToviExecutionStep)),
    )


class ToviMemoryKind(enum.IntEnum):
    """The kind of a recalled memory entry, numbered from 1 on the wire."""

    RECENT = 1
    SUMMARY = 2
    ENTITY = 3
    PREFERENCE = 4


def _memory_kind(value, name):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be a ToviMemoryKind, got {type(value).__name__}")
    try:
        return ToviMemoryKind(value)
    except ValueError:
        raise ValueError(f"{name} must be a ToviMemoryKind (1 to {len(ToviMemoryKind)}), got {value}") from None


_MEMORY_KIND = Codec(
    lambda writer, kind: writer.i32(int(ToviMemoryKind(kind))),
    lambda reader: ToviMemoryKind(reader.enum_number(len(ToviMemoryKind), "ToviMemoryKind")),
)


@dataclass
class ToviMemoryEntry(_Record):
    """One item a host memory store recalls: ``key``, ``content``, ``kind`` (a ToviMemoryKind),
    ``score`` and ``timestamp_ns``."""

    key: str
    content: str
    kind: ToviMemoryKind
    score: float
    timestamp_ns: int

    _FIELDS = (
        ("key", STRING, _text),
        ("content", STRING, _text),
        ("kind", _MEMORY_KIND, _memory_kind),
        ("score", F32, _number),
        ("timestamp_ns", U64, _u64),
    )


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
