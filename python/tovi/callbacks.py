"""The five callback interfaces the host implements, and their tables.

Subclass an interface and pass an instance (``MyModel()``, not the class ``MyModel``) to a
ToviAgent constructor (model, tools, memory), to ``run_with_events`` (steps) or to
``set_agent_loop_handler`` (a whole agent loop):

    class MyModel(tovi.ToviLlmHandler):
        def complete(self, model, messages_json, tools_json):
            return '{"content": "Hello!", "tool_calls": [], "model": "mine"}'

A handler defines the interface's required methods itself: ``complete``, ``execute``, ``record``
and ``recall``, ``on_step``, ``run``; ``flush`` and ``consolidate`` do nothing unless defined. A
class given in place of an instance, an instance of the interface itself (whose required methods
only raise NotImplementedError) or a handler lacking a required method is refused where it is
given (an agent's constructor, ``run_with_events``, ``set_agent_loop_handler``), before anything
reaches the library, with a TypeError saying what to pass.

How calls arrive:

- Every method is called on the agent's worker thread (not the thread that created the agent and
  not the asyncio event loop thread), one call at a time per agent; handlers shared by several
  agents may be called from several threads at once.
- An exception raised in a method is never lost and never crashes anything: it becomes the call's
  failure, "Callback interface failure: <ExceptionType>: <message>". A failing model call is a
  provider error the agent's loop retries; a failing tool gives that text as the tool's result; a
  failing memory store ends that step's walk over the stores (the turn goes on); a failing step
  handler is ignored; a failing agent loop makes the text the turn's answer. Each such exception
  is also logged, with its traceback, as a WARNING of the logger "tovi" (Python's ``logging``):
  shown on standard error unless the host configures logging otherwise, and silenced with
  ``logging.getLogger("tovi").setLevel(logging.ERROR)``.
- Text results may be a str, bytes (UTF-8), None (the empty text), or a dict or list (written as
  JSON); anything else is turned into a str.
- Methods are plain functions: a method that returns an awaitable (an ``async def`` method) fails
  its call with a TypeError saying so, and the coroutine is closed. To use a coroutine from a
  method, run it on the event loop that serves it, ``asyncio.run_coroutine_threadsafe(coro,
  loop).result()``, or with ``asyncio.run(coro)``.
- A handler must not block on the same agent from inside a call: the agent's worker is busy with
  the call, so it cannot serve anything else of that agent until the method returns. Starting a
  run of the same agent there (``run``, ``run_sync``...) raises RuntimeError. Other calls that
  could only wait for the call in progress answer an error at once instead: a run on the same
  session through another agent of the same name, a start or resume on the workflow runtime
  driving the call's task, a resume or answer of that run through another runtime. Listing and
  inspecting runs are answered. Waiting there for a call started on another thread (say through
  run_coroutine_threadsafe) cannot be told apart from a call that merely queues, and waits
  forever.

Each handler passed to the library gets a handle of its own; the library gives it back (through
the table's free entry) exactly once, when it no longer needs the handler, and this module then
drops its reference.
"""

import atexit
import ctypes
import inspect
import json
import logging
import threading
from typing import List

from ._buffers import buffer_bytes, to_buffer
from ._ffi import CALL_UNEXPECTED_ERROR, FfiBuffer, FfiCallStatus
from ._handles import HandleTable
from ._library import kept_for_library
from .records import ToviExecutionStep, ToviMemoryEntry, decode, encode_sequence

__all__ = [
    "ToviAgentLoopHandler",
    "ToviLlmHandler",
    "ToviMemoryHandler",
    "ToviStepHandler",
    "ToviToolHandler",
]


def _required(method):
    """Marks an interface method that every handler must define itself: the interface's own body
    only raises NotImplementedError, and a handler that inherits it is refused (``require``)."""
    method._tovi_required = True
    return method


class ToviLlmHandler:
    """The language model of an agent. Subclass it, define ``complete``, and pass an instance."""

    @_required
    def complete(self, model: str, messages_json: str, tools_json: str) -> str:
        """Answers the conversation.

        ``model`` is the agent's model text. ``messages_json`` is a JSON array of
        {"role": "System"|"User"|"Assistant"|"Tool", "content": ..., "tool_call_id"?: ...}: the
        session so far, opened by the system message the agent wrote when the session was new
        (see ToviAgent's help for its text), then the user's messages, the model's answers and
        the tools' results (a "Tool" message carries the call's id when the call had one).

        ``tools_json`` is a JSON array of {"name": ..., "description": ...}, one item per tool the
        model may call, sorted by name: names and descriptions only. The tools' argument schemas
        are not in it; the system message lists them after "Available tools: ", as a JSON object
        mapping each name to {"description": ..., "parameters": its JSON Schema}. Every agent has
        the built-in tools read_file {"path"}, write_file {"path", "content"} and exec {"cmd"}
        (see ToviAgent's help); a host tool of the same name replaces the built-in one.

        The reply is read as a response record {"content": str, "tool_calls": [str, ...],
        "model": str, "usage"?: {...}, "finish_reason"?: str}, each tool call a JSON text
        {"id": ..., "function": {"name": ..., "arguments": ...}}; or loosely as any JSON object
        with "content" and "tool_calls" (whose elements may be objects); any other text is the
        answer itself. A call's "arguments" may be the JSON object itself or its JSON text (a
        text that reads as JSON is read; any other text reaches the tool as a JSON string). A
        tool call may also be written into the answer text as {"tool": name, "args": {...}}; a
        reply that is nothing but that object is read as a JSON object without "content", an
        empty answer, so write it inside "content" or with other text around it.
        The agent runs the calls of a reply one after another and asks the model again with their
        results; a reply without a tool call is the turn's answer, and one that is also empty or
        blank counts as an error (the turn's third error ends it).
        """
        raise NotImplementedError


class ToviToolHandler:
    """The host's tools of an agent (one handler serves all the tools given with it). Subclass it,
    define ``execute``, and pass an instance."""

    @_required
    def execute(self, tool_name: str, arguments_json: str, agent_dir: str, workspace_dir: str,
                sessions_dir: str) -> str:
        """Runs one call of the tool ``tool_name``; the return value is the tool's result text.

        ``arguments_json`` holds the arguments the model gave, as compact JSON (object members in
        ascending key order; "null" when the model gave none); they are not checked against the
        tool's parameters_json. ``workspace_dir`` is the run's current task folder (where
        relative paths belong), ``agent_dir`` and ``sessions_dir`` the agent's folders.
        """
        raise NotImplementedError


class ToviMemoryHandler:
    """The host's memory stores of an agent, one name per store (one handler serves them all).
    Subclass it, define ``record`` and ``recall``, and pass an instance.

    The key of every call is the session id. The agent calls, each time on every store in the
    order of the names:

    - ``recall`` when a session is new (its first turn), before the first model call, asking
      each store for ceil(6 / number of stores) entries;
    - ``flush`` right after each save of the session file: after each round of tool calls and
      after each model error the turn goes on from (in the built-in loop), and at the end of the
      turn;
    - ``record`` then ``consolidate`` at the end of every turn, just before its last save.

    So a turn that answers at once calls record, consolidate, flush; a turn with one round of
    tool calls calls flush, record, consolidate, flush; a new session's first turn begins with
    recall. A store that raises stops the walk over the later stores for that step; the turn goes
    on and its answer is unchanged.
    """

    @_required
    def record(self, memory_name: str, key: str, user_message: str, assistant_reply: str) -> None:
        """Stores one finished turn of the session ``key`` in the store ``memory_name``."""
        raise NotImplementedError

    @_required
    def recall(self, memory_name: str, key: str, query: str, limit: int) -> List[ToviMemoryEntry]:
        """Returns up to ``limit`` ToviMemoryEntry items of the store ``memory_name`` for the
        session ``key``, given ``query``, the message that opens the session (the agent ranks and cuts
        them)."""
        raise NotImplementedError

    def flush(self, memory_name: str, key: str) -> None:
        """Writes out what the store keeps for the session ``key``; by default nothing."""

    def consolidate(self, memory_name: str, key: str) -> None:
        """Tidies the store after a turn of the session ``key`` (summaries...); by default nothing."""


class ToviStepHandler:
    """Receives each step of a run at the moment it is recorded. Subclass it, define ``on_step``,
    and pass an instance (or pass a plain function of the step instead)."""

    @_required
    def on_step(self, step: ToviExecutionStep) -> None:
        """Receives one step, on the agent's worker thread; the run waits until it returns."""
        raise NotImplementedError


class ToviAgentLoopHandler:
    """A replacement for the agent's whole reasoning loop. Subclass it, define ``run``, and pass an
    instance."""

    @_required
    def run(self, request_json: str) -> str:
        """Carries out one turn.

        The request is a JSON object: "session_id", "user_message", "agent_name", "model",
        "max_iterations", "system_prompt", "messages" (the session so far, ending with this
        turn's user message), "tools" (the tool catalogue), "agent_dir", "workspace_dir",
        "sessions_dir". The reply is {"content": str, "steps"?: [...], "messages"?: [...]} (or
        "output" in place of "content"); any other text is the turn's answer itself.
        """
        raise NotImplementedError


class _CallableStepHandler(ToviStepHandler):
    def __init__(self, function):
        self._function = function

    def on_step(self, step):
        return self._function(step)  # an awaitable is refused by the caller


def as_step_handler(handler):
    """A ToviStepHandler for an instance or a plain function taking the step; a class is refused
    as ``require`` refuses it."""
    # A class is callable too, but calling it with each step would only make instances of it.
    if isinstance(handler, (ToviStepHandler, type)):
        return require(handler, ToviStepHandler)
    if callable(handler):
        return _CallableStepHandler(handler)
    raise TypeError(f"expected a ToviStepHandler or a callable, got {type(handler).__name__}")


def _defines(handler, name):
    """Whether ``handler`` (an instance or a class) has a method ``name`` of its own making (not a
    required method's placeholder inherited from its interface)."""
    method = getattr(handler, name, None)
    return callable(method) and not getattr(getattr(method, "__func__", method), "_tovi_required", False)


def _calls(names):
    return " and ".join(f"{name}()" for name in names)


def require(handler, interface):
    """Checks that ``handler`` is an instance with every method of ``interface`` (those with a
    default body may be inherited, the required ones not); returns it. Anything else is refused
    with a TypeError saying what to pass: None, a class (the interface's or another), an instance of
    the interface itself, or an instance whose class lacks methods (the message names both)."""
    methods = [name for name, value in vars(interface).items() if inspect.isfunction(value) and name[0] != "_"]
    required = [name for name in methods if not _defines(interface, name)]
    a_subclass = f"pass an instance of a subclass of {interface.__name__} that defines {_calls(required)}"
    if handler is None:
        raise TypeError(f"got None where a {interface.__name__} instance is expected: {a_subclass}")
    if handler is interface:
        raise TypeError(f"got the interface {interface.__name__} itself: {a_subclass}")
    if type(handler) is interface:
        raise TypeError(f"got an instance of the interface {interface.__name__} itself: {a_subclass}")
    if isinstance(handler, type):
        # Taken as it is, every call would lack its ``self`` and fail at each turn.
        expected = f"got the class {handler.__name__} where a {interface.__name__} instance is expected"
        if any(not _defines(handler, name) for name in methods):
            raise TypeError(f"{expected}: {a_subclass}")
        raise TypeError(f"{expected}: pass an instance, such as {handler.__name__}()")
    missing = [name for name in methods if not _defines(handler, name)]
    if missing:
        raise TypeError(f"{type(handler).__name__} lacks {_calls(missing)}, which a {interface.__name__} "
                        f"must define")
    return handler


# ---- Handles -------------------------------------------------------------------------------------

_handlers = HandleTable()  # handle -> (handler, owner), until the library gives the handle back


def lower_handler(handler, owner=None):
    """A new handle for ``handler``; the library owns it once it has been passed in. ``owner``
    names the agent whose worker calls the handler through this handle (see ``calling_agent``)."""
    return _handlers.add((handler, owner))


def forget_handle(handle):
    """Drops a handle the library never took over (or gave back)."""
    _handlers.take(handle)


def live_handles():
    """The number of handles the library holds (for tests and leak checks)."""
    return len(_handlers)


# A thread the library made (an agent worker) gets a new Python thread state for every callback,
# which costs microseconds each time. The first method call on such a thread keeps its state (one
# more PyGILState_Ensure than Release), and the handle release that ends an agent's use of the
# thread lets it go again. A state kept is per thread state, so a new thread that happens to reuse
# an old thread's id starts unkept.
_kept = threading.local()
_ensure_state = ctypes.pythonapi.PyGILState_Ensure
_ensure_state.restype = ctypes.c_int
_release_state = ctypes.pythonapi.PyGILState_Release
_release_state.argtypes = [ctypes.c_int]
_release_state.restype = None


def _keep_thread_state():
    if not getattr(_kept, "state", None):
        _kept.state = (_ensure_state(),)


def _let_thread_state_go():
    kept = getattr(_kept, "state", None)
    if kept:
        _kept.state = None
        _release_state(kept[0])  # the callback's own release then ends the state


def _lookup(handle):
    entry = _handlers.get(handle)
    if entry is None:
        raise LookupError(f"unknown callback handle {handle}")
    return entry


# The owner of the handler whose method runs on this thread at the moment, if any.
_calling = threading.local()


def calling_agent():
    """The owner given to ``lower_handler`` for the handler whose method this thread is running
    (an agent's worker thread inside one of its callbacks), or None."""
    return getattr(_calling, "owner", None)


def _call_handler(handle, interface_method, call):
    """``call(handler)`` for the handler of ``handle``, marking this thread as inside a callback of
    the handler's agent; a result that is awaitable is refused (a coroutine is closed first)."""
    handler, owner = _lookup(handle)
    previous = getattr(_calling, "owner", None)
    _calling.owner = owner
    try:
        result = call(handler)
    finally:
        _calling.owner = previous
    if inspect.isawaitable(result):
        if inspect.iscoroutine(result):
            result.close()  # never awaited, so no "never awaited" warning either
        raise TypeError(
            f"{interface_method} returned {type(result).__name__} object instead of a value: handler methods "
            "run on the agent's worker thread and must return their value, so define them with 'def', not "
            "'async def'. To use a coroutine from there, run it on the event loop that serves it with "
            "asyncio.run_coroutine_threadsafe(coroutine, loop).result(), or with asyncio.run(coroutine) "
            "when no loop is needed.")
    return result


# ---- The tables ----------------------------------------------------------------------------------

_u64 = ctypes.c_uint64
_buffer = FfiBuffer
_out_buffer = ctypes.POINTER(FfiBuffer)
_out_status = ctypes.POINTER(FfiCallStatus)
_FREE = ctypes.CFUNCTYPE(None, _u64)
_CLONE = ctypes.CFUNCTYPE(_u64, _u64)


def _result_text(value):
    if value is None:
        return b""
    if isinstance(value, bytes):
        return value
    if isinstance(value, str):
        return value.encode("utf-8", "surrogatepass")
    if isinstance(value, (dict, list)):
        return json.dumps(value, ensure_ascii=False).encode("utf-8", "surrogatepass")
    return str(value).encode("utf-8", "surrogatepass")


def _failure_text(error):
    message = str(error)
    name = type(error).__name__
    return f"{name}: {message}" if message else name


# Exceptions that handlers raise become the failure texts of their calls; each is also reported
# here, traceback included, so that a host sees it by default (and may silence the logger).
_log = logging.getLogger("tovi")


def _report_failure(handle, method, error, text):
    try:
        entry = _handlers.get(handle)
        handler = type(entry[0]).__name__ if entry is not None else "an unknown handler"
        _log.warning('%s of %s raised an exception; the call fails with "Callback interface failure: %s"',
                     method, handler, text, exc_info=error)
    except BaseException:  # noqa: BLE001 - reporting must not change the call's failure
        pass


class _Tables:
    """The five tables of one loaded library, with the functions they point to."""

    def __init__(self, lib):
        self._lib = lib

        buffer_free = lib.buffer_free
        string_at = ctypes.string_at

        def texts(*buffers):
            # Every argument buffer is the host's: read it, then give it back to the library.
            values = []
            status = FfiCallStatus()
            for buffer in buffers:
                values.append(string_at(buffer.data, buffer.len).decode("utf-8", "replace") if buffer.len else "")
                buffer_free(buffer, ctypes.byref(status))
            return values

        def fail(status, error, handle, method):
            text = _failure_text(error)
            _report_failure(handle, method, error, text)
            try:
                status[0].error_buf = to_buffer(lib, text.encode("utf-8", "replace"))
            except BaseException:  # noqa: BLE001 - the code alone still reports the failure
                pass
            status[0].code = CALL_UNEXPECTED_ERROR

        def with_text_result(interface, name):
            def call(handle, *args):
                *buffers, out, status = args
                try:
                    _keep_thread_state()
                    values = texts(*buffers)
                    result = _call_handler(handle, f"{interface}.{name}",
                                           lambda handler: getattr(handler, name)(*values))
                    out[0] = to_buffer(lib, _result_text(result))
                except BaseException as error:  # noqa: BLE001 - becomes the call's failure
                    fail(status, error, handle, f"{interface}.{name}")

            return call

        def without_result(interface, name):
            def call(handle, *args):
                *buffers, _out, status = args
                try:
                    _keep_thread_state()
                    values = texts(*buffers)
                    _call_handler(handle, f"{interface}.{name}", lambda handler: getattr(handler, name)(*values))
                except BaseException as error:  # noqa: BLE001
                    fail(status, error, handle, f"{interface}.{name}")

            return call

        def free(handle):
            try:
                forget_handle(handle)
                _let_thread_state_go()
            except BaseException:  # noqa: BLE001
                pass

        def clone(handle):
            try:
                return _handlers.add(_lookup(handle))  # the same handler, for the same agent
            except BaseException:  # noqa: BLE001
                return 0

        def recall(handle, name, key, query, limit, out, status):
            try:
                _keep_thread_state()
                values = texts(name, key, query)
                entries = _call_handler(handle, "ToviMemoryHandler.recall",
                                        lambda handler: handler.recall(*values, limit))
                out[0] = to_buffer(lib, encode_sequence(_memory_entry(e) for e in (entries or [])))
            except BaseException as error:  # noqa: BLE001
                fail(status, error, handle, "ToviMemoryHandler.recall")

        def on_step(handle, step, _out, status):
            try:
                _keep_thread_state()
                data = buffer_bytes(step)
                buffer_free(step, ctypes.byref(FfiCallStatus()))
                decoded = decode(ToviExecutionStep, data)
                _call_handler(handle, "ToviStepHandler.on_step", lambda handler: handler.on_step(decoded))
            except BaseException as error:  # noqa: BLE001
                fail(status, error, handle, "ToviStepHandler.on_step")

        scratch = ctypes.c_void_p
        self.llm = _table(
            "ToviLlmHandlerVTable", free, clone,
            [("complete", [_buffer] * 3 + [_out_buffer, _out_status], with_text_result("ToviLlmHandler", "complete"))],
        )
        self.tool = _table(
            "ToviToolHandlerVTable", free, clone,
            [("execute", [_buffer] * 5 + [_out_buffer, _out_status], with_text_result("ToviToolHandler", "execute"))],
        )
        self.memory = _table(
            "ToviMemoryHandlerVTable", free, clone,
            [
                ("record", [_buffer] * 4 + [scratch, _out_status], without_result("ToviMemoryHandler", "record")),
                ("recall", [_buffer] * 3 + [ctypes.c_uint32, _out_buffer, _out_status], recall),
                ("flush", [_buffer] * 2 + [scratch, _out_status], without_result("ToviMemoryHandler", "flush")),
                ("consolidate", [_buffer] * 2 + [scratch, _out_status],
                 without_result("ToviMemoryHandler", "consolidate")),
            ],
        )
        self.step = _table("ToviStepHandlerVTable", free, clone,
                           [("on_step", [_buffer, scratch, _out_status], on_step)])
        self.loop = _table(
            "ToviAgentLoopHandlerVTable", free, clone,
            [("run", [_buffer, _out_buffer, _out_status], with_text_result("ToviAgentLoopHandler", "run"))],
        )

    def _registrations(self):
        lib = self._lib
        for name, table in (
            ("tovillmhandler", self.llm),
            ("tovitoolhandler", self.tool),
            ("tovimemoryhandler", self.memory),
            ("tovistephandler", self.step),
            ("toviagentloophandler", self.loop),
        ):
            yield lib.function(f"tovi_py_fn_init_callback_vtable_{name}", [ctypes.c_void_p], None), table

    def register(self):
        for register, table in self._registrations():
            register(ctypes.addressof(table))
        # The library may call these functions until the process ends: never free them.
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(self))
        _registered.append(self)

    def withdraw(self):
        """Leaves the library without tables: later calls fail and later releases are skipped,
        so nothing enters the interpreter once it is shutting down."""
        for register, _table in self._registrations():
            register(None)


_registered = []


@atexit.register
def _withdraw_tables_at_exit():
    # Agent workers may still run while the interpreter shuts down; a call into Python after it
    # has gone would crash the process.
    for tables in list(_registered):
        try:
            tables.withdraw()
        except Exception:  # noqa: BLE001 - nothing more to do at exit
            pass


def _memory_entry(entry):
    if not isinstance(entry, ToviMemoryEntry):
        raise TypeError(f"recall must return ToviMemoryEntry items, got {type(entry).__name__}")
    return entry


def _table(name, free, clone, methods):
    """A ctypes table instance: free, clone, then the methods, each kept alive by the table."""
    fields = [("free", _FREE), ("clone", _CLONE)]
    values = [_FREE(free), _CLONE(clone)]
    for method_name, argtypes, function in methods:
        prototype = ctypes.CFUNCTYPE(None, _u64, *argtypes)
        fields.append((method_name, prototype))
        values.append(prototype(function))
    table_type = type(name, (ctypes.Structure,), {"_fields_": fields})
    table = table_type(*values)
    table._functions = values  # the C function pointers must live as long as the table
    return table


def register_callback_tables(lib):
    """Registers the five tables with ``lib`` once; the tables live until the process ends."""

    def make(lib):
        tables = _Tables(lib)
        tables.register()
        return tables

    return kept_for_library(lib, "callback tables", make)
