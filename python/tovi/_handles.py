"""Numeric handles for Python objects that the library holds on to.

The library never holds a Python object itself: it holds a number, and calls back with it. A
handle table maps those numbers to the objects; handles start at 1 (0 is never a handle) and are
never reused within a process.
"""

import itertools
import os
import threading
import weakref

# Every table, so that a forked child gets fresh locks: a lock that another thread of the parent held
# at the fork stays held in the child for ever, and the child's first use of the table would wait
# for a thread that is not there.
_tables = weakref.WeakSet()


def _renew_locks():
    for table in list(_tables):
        table._lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_renew_locks)


class HandleTable:
    """Thread-safe map from handles to objects; each `add` gives a new handle."""

    def __init__(self):
        self._lock = threading.Lock()
        self._next = itertools.count(1)
        self._items = {}
        _tables.add(self)

    def add(self, item):
        """Keeps `item` under a new handle and returns the handle."""
        with self._lock:
            handle = next(self._next)
            self._items[handle] = item
        return handle

    def get(self, handle):
        """The object kept under `handle`, or None (a single dictionary read needs no lock)."""
        return self._items.get(handle)

    def take(self, handle):
        """Removes the handle and returns its object, or None when it is not (or no longer) kept."""
        with self._lock:
            return self._items.pop(handle, None)

    def __len__(self):
        with self._lock:
            return len(self._items)
