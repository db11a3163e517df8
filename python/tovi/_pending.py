"""Driving the library's pending calls from Python.

A pending call is polled with a continuation; the library calls it exactly once per poll, with
WAKE (poll again) or READY (complete now), on whichever thread woke the call, often one of the
library's worker threads, and while holding the call's lock. The continuation here therefore only
hands the code to the waiting side (the asyncio loop through call_soon_threadsafe, or a blocked
thread) and never calls back into the library.
"""

import asyncio
import atexit
import ctypes
import os
import queue
import threading

from ._buffers import new_status, raise_for_status, take_buffer
from ._errors import ToviError
from ._ffi import FUTURE_READY, FfiFutureContinuation
from ._handles import HandleTable

_waiting = HandleTable()  # poll id -> callable(code), each used once


def _deliver(data, code):
    try:
        receiver = _waiting.take(data)
        if receiver is not None:
            receiver(code)
    except BaseException:  # never let anything escape into the library
        pass


# The library may call it from any thread until the process ends, also while the interpreter shuts
# down, so it is given an extra reference and is never freed.
_CONTINUATION = FfiFutureContinuation(_deliver)
ctypes.pythonapi.Py_IncRef(ctypes.py_object(_CONTINUATION))


_register = _waiting.add
_forget = _waiting.take


# The calls being driven, and whether the interpreter is exiting. Once it is, no call may leave a
# continuation with the library any more: a worker that answered after the interpreter had gone
# would call into it. Open calls are cancelled (their stored continuations are answered at once)
# and no new call is polled.
_open_lock = threading.Lock()
_open = {}  # handle -> family
_exiting = False


def _open_call(family, handle):
    with _open_lock:
        if _exiting:
            family.free(handle)
            raise ToviError("the interpreter is shutting down")
        _open[handle] = family


def _close_call(family, handle):
    with _open_lock:
        _open.pop(handle, None)
    family.free(handle)


def _forget_parent_calls():
    """In a forked child: the open calls are the parent's (no worker here will ever answer them, and
    cancelling them at exit would reach into state another parent thread may have held at the fork),
    and the lock is new (another parent thread may have held it at the fork)."""
    global _open_lock, _open
    _open_lock = threading.Lock()
    _open = {}


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_parent_calls)


@atexit.register
def _cancel_open_calls():
    global _exiting
    with _open_lock:
        _exiting = True
        for handle, family in _open.items():
            family.cancel(handle)


def _complete(lib, family, handle):
    """Takes the outcome of a call whose poll reported READY."""
    status = new_status()
    value = family.complete(handle, ctypes.byref(status))
    raise_for_status(lib, status)
    if family.name == "buffer":
        return take_buffer(lib, value)
    return value


def _resolve(future, code):
    if not future.done():
        future.set_result(code)


async def await_pending(lib, handle, family="buffer"):
    """Awaits a pending call and returns its value (bytes for the buffer family, None for void).

    A failure of the call raises ToviError with the library's text. Cancelling the awaiting task
    (``asyncio.wait_for`` timing out included) frees the call at once: the result is dropped, and
    the caller's wait for the worker ends with it, so a call from inside a host callback no longer
    counts as waiting for the busy agent or runtime. Work the call already handed to a worker (an
    agent run, a workflow request) is still carried out there, as a call from a host thread. The
    call is freed in every case.
    """
    family = lib.futures[family]
    loop = asyncio.get_running_loop()
    loop_thread = threading.get_ident()
    poll_id = None
    _open_call(family, handle)
    try:
        while True:
            woken = loop.create_future()

            def receiver(code, woken=woken):
                if threading.get_ident() == loop_thread:
                    # Called during the poll itself (the call is ready, or was woken meanwhile):
                    # the loop need not be woken for it.
                    _resolve(woken, code)
                    return
                try:
                    loop.call_soon_threadsafe(_resolve, woken, code)
                except RuntimeError:  # the loop is closed: nobody waits any more
                    pass

            poll_id = _register(receiver)
            family.poll(handle, _CONTINUATION, poll_id)
            code = woken.result() if woken.done() else await woken
            poll_id = None
            if code == FUTURE_READY:
                return _complete(lib, family, handle)
    finally:
        _close_call(family, handle)
        if poll_id is not None:
            _forget(poll_id)


def wait_pending(lib, handle, family="buffer"):
    """Blocks the calling thread until the pending call is ready; returns as `await_pending` does."""
    family = lib.futures[family]
    codes = queue.SimpleQueue()
    _open_call(family, handle)
    try:
        while True:
            family.poll(handle, _CONTINUATION, _register(codes.put))
            if codes.get() == FUTURE_READY:
                return _complete(lib, family, handle)
    finally:
        _close_call(family, handle)
