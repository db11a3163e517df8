"""Errors raised by the tovi package."""


class ToviError(Exception):
    """A call into the library failed; the message is the library's own text."""


class ToviCallCancelled(ToviError):
    """The result of a pending call is gone: it was cancelled, or already taken."""


class ToviLibraryError(ToviError):
    """The library could not be found or loaded, or was built for another interface."""


class ToviDecodeError(ToviError):
    """Bytes that do not hold a value of the expected layout; the message matches the library's."""


class ToviEncodeError(ToviError):
    """A value that the byte layout cannot hold (a text or a sequence too long, a number out of range)."""
