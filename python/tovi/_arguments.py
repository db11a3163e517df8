"""Checking and converting the arguments that public methods hand to the library."""

import json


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
