"""Numeric handles for Python objects that the library holds on to.

The library never holds a Python object itself: it holds a number, and calls back with it. A
handle table maps those numbers to the objects; handles start at 1 (0 is never a handle) and are
never reused within a process.
"""

import itertools
import threading


class HandleTable:
    """Thread-safe map from handles to objects; each `add` gives a new handle."""

    def __init__(self):
        self._lock = threading.Lock()
        self._next = itertools.count(1)
        self._items = {}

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
