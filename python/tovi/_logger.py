"""Turning on the library's log output."""

import ctypes
from typing import Optional

from ._arguments import text_argument
from ._buffers import new_status, raise_for_status, to_buffer
from ._library import NativeLibrary, library


def init_logger(level: str = "info", lib: Optional[NativeLibrary] = None) -> None:
    """Turns on the library's log lines on standard output. The first call in a process decides
    them for the rest of it.

    `level` is a comma-separated directive list ("info", "warn,tovi_next::agent=debug"). The
    environment variable TOVI_LOG wins over it when it is set and every item in it is a valid
    directive (set but empty, it lets nothing through); a TOVI_LOG with a bad item is passed over
    without a word. NO_COLOR set to a non-empty value turns colour off. When TOVI_LOG does not
    win, each bad item of `level` is reported on standard error as "ignoring `<item>`: <reason>"
    and skipped; when no item remains, only errors are logged.

    Every call reads TOVI_LOG and NO_COLOR again and reports the bad items of its own `level` as
    above, but only the first call installs the output: a later call changes neither the filter
    nor the colour, so all it can do is print those "ignoring" lines. A bad `level` raises
    nothing; a `level` that is not a str (or bytes) raises TypeError before anything is done.
    """
    lib = lib or library()
    status = new_status()
    lib.init_logger(to_buffer(lib, text_argument(level, "level")), ctypes.byref(status))
    raise_for_status(lib, status)
