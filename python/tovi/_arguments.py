"""Checking and converting the arguments that public methods hand to the library."""

import json
import os


def text_argument(value, name):
    """The UTF-8 bytes of a text argument given as str (or as bytes, passed on unchanged); the
    library makes any invalid UTF-8 valid. Anything else is a TypeError naming the argument."""
    if isinstance(value, str):
        return value.encode("utf-8", "surrogatepass")
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    raise TypeError(f"{name} must be a str, got {type(value).__name__}")


def json_argument(value, name):
    """A JSON document given as text (passed on as it is) or as a dict or list (written as JSON)."""
    if isinstance(value, str):
        return value
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("utf-8")
    if isinstance(value, (dict, list)):
        return json.dumps(value)
    raise TypeError(f"{name} must be a JSON text, a dict or a list, got {type(value).__name__}")


def list_argument(value, name, expected):
    """The items of a list argument as a list. A bare str, bytes or dict is refused rather than
    walked item by item (a str would give its characters, a dict its keys); `expected` says what
    the list holds, for the message."""
    if isinstance(value, (str, bytes, bytearray, dict)):
        raise TypeError(f"{name} must be a list of {expected}, got a single {type(value).__name__}; "
                        f"wrap it in a list: [{name}]")
    try:
        return list(value)
    except TypeError:
        raise TypeError(f"{name} must be a list of {expected}, got {type(value).__name__}") from None


def path_argument(value, name):
    """A folder argument as a str: None stays None, str and os.PathLike (bytes paths included)
    are accepted, anything else is a TypeError."""
    if value is None or isinstance(value, str):
        return value
    try:
        path = os.fspath(value)
    except TypeError:
        raise TypeError(f"{name} must be a str, an os.PathLike or None, got {type(value).__name__}") from None
    return os.fsdecode(path)


def count_argument(value, name, largest):
    """A whole-number argument from 0 to `largest`: another type is a TypeError (bool included),
    a number out of range a ValueError."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, got {type(value).__name__}")
    if not 0 <= value <= largest:
        raise ValueError(f"{name} must be an int from 0 to {largest}, got {value!r}")
    return value
