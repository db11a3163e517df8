"""Turning on the library's log output."""

import ctypes
from typing import Optional

from ._buffers import new_status, raise_for_status, to_buffer
from ._library import NativeLibrary, library


def init_logger(level: str = "info", lib: Optional[NativeLibrary] = None) -> None:
    """Turns on the library's log lines on standard output, once per process.

    `level` is a comma-separated directive list ("info", "warn,tovi_next::agent=debug"). The
    environment variable TOVI_LOG, when it holds a valid list, wins over it; NO_COLOR set to a
    non-empty value turns colour off. Bad items of `level` are reported on standard error and
    skipped. Later calls change nothing.
    """
    lib = lib or library()
    status = new_status()
    lib.init_logger(to_buffer(lib, level), ctypes.byref(status))
    raise_for_status(lib, status)
