"""ToviAgent: an agent driven by the host's language model, running on its own worker thread.

    import asyncio, tovi

    class Model(tovi.ToviLlmHandler):
        def complete(self, model, messages_json, tools_json):
            return "Hello!"

    async def main():
        with tovi.ToviAgent.with_llm("Helper", "You help.", "my-model", 8, "/tmp/ws", Model()) as agent:
            print(await agent.run("session-1", "Hi"))

    asyncio.run(main())

Creating an agent returns at once; its worker sets the agent up in the background, and a run sent
before that has finished simply waits for it. Problems of the set-up (no model handler, a tool's
invalid parameters_json, a folder that cannot be made) come back as the answer of every run,
beginning "Initialization error: ". Runs never raise for the agent's own errors: those are their
answer text.

Runs of one agent are served one at a time in the order they were started; several agents run in
parallel. Each ``async`` method has a blocking twin (``run_sync``...) for scripts.
"""

import ctypes

from ._buffers import new_status, raise_for_status, to_buffer
from ._arguments import text_argument
from ._encoding import OPTIONAL_STRING, STRINGS, encode_value, sequence_of
from ._ffi import FfiBuffer, FfiCallStatus
from ._library import kept_for_library, library
from ._object import ExportedObject
from ._pending import await_pending, wait_pending
from .callbacks import (
    ToviAgentLoopHandler,
    ToviLlmHandler,
    ToviMemoryHandler,
    ToviToolHandler,
    as_step_handler,
    forget_handle,
    lower_handler,
    register_callback_tables,
    require,
)
from .records import ToviRunResult, ToviToolSpec, decode

__all__ = ["ToviAgent"]

_CONSTRUCTORS = {
    # name: the constructor's own arguments, in order
    "new": (),
    "with_llm": ("llm_handler",),
    "with_memory": ("memories", "memory_handler"),
    "with_memory_and_llm": ("memories", "memory_handler", "llm_handler"),
    "with_tools": ("tools", "tool_handler"),
    "with_tools_and_llm": ("tools", "tool_handler", "llm_handler"),
    "with_tools_and_memory": ("tools", "tool_handler", "memories", "memory_handler"),
    "with_tools_memory_and_llm": ("tools", "tool_handler", "memories", "memory_handler", "llm_handler"),
}

_CONSTRUCTOR_BY_PARTS = {
    ("llm",): "with_llm",
    ("memory",): "with_memory",
    ("memory", "llm"): "with_memory_and_llm",
    ("tools",): "with_tools",
    ("tools", "llm"): "with_tools_and_llm",
    ("tools", "memory"): "with_tools_and_memory",
    ("tools", "memory", "llm"): "with_tools_memory_and_llm",
}

_HANDLER_INTERFACES = {
    "llm_handler": (ToviLlmHandler, ("complete",)),
    "tool_handler": (ToviToolHandler, ("execute",)),
    "memory_handler": (ToviMemoryHandler, ("record", "recall", "flush", "consolidate")),
}


class _AgentExports:
    """The agent's exports of one loaded library, bound once."""

    def __init__(self, lib):
        u64, u32, buf = ctypes.c_uint64, ctypes.c_uint32, FfiBuffer
        status = ctypes.POINTER(FfiCallStatus)
        own_types = {"tools": buf, "memories": buf, "tool_handler": u64, "memory_handler": u64, "llm_handler": u64}
        self.constructors = {}
        for name, own in _CONSTRUCTORS.items():
            argtypes = [buf, buf, buf, u32, buf] + [own_types[arg] for arg in own] + [status]
            self.constructors[name] = lib.function(f"tovi_py_fn_constructor_toviagent_{name}", argtypes, u64)
        self.run = lib.function("tovi_py_fn_method_toviagent_run", [u64, buf, buf], u64)
        self.run_with_events = lib.function("tovi_py_fn_method_toviagent_run_with_events", [u64, buf, buf, u64], u64)
        self.run_with_trace = lib.function("tovi_py_fn_method_toviagent_run_with_trace", [u64, buf, buf], u64)
        self.configure_workflow = lib.function(
            "tovi_py_fn_method_toviagent_configure_workflow", [u64, buf, buf, status], None
        )
        self.set_agent_loop_handler = lib.function(
            "tovi_py_fn_method_toviagent_set_agent_loop_handler", [u64, u64, status], None
        )
        self.clear_agent_loop_handler = lib.function(
            "tovi_py_fn_method_toviagent_clear_agent_loop_handler", [u64, status], None
        )
        register_callback_tables(lib)


def _agent_exports(lib):
    return kept_for_library(lib, "agent exports", _AgentExports)


def _strings(texts):
    texts = list(texts)
    for text in texts:
        if not isinstance(text, str):
            raise TypeError(f"expected a list of str, got an item of type {type(text).__name__}")
    return encode_value(STRINGS, texts)


def _tool_specs(tools):
    tools = list(tools)
    for tool in tools:
        if not isinstance(tool, ToviToolSpec):
            raise TypeError(f"tools must be ToviToolSpec items, got {type(tool).__name__}")
    return encode_value(sequence_of(ToviToolSpec.codec), tools)


def _optional_string(text):
    if text is not None and not isinstance(text, str):
        text = str(text)  # a path-like workspace folder
    return encode_value(OPTIONAL_STRING, text)


class ToviAgent(ExportedObject):
    """An agent. Create it with ``ToviAgent(...)`` (no model: every run answers an initialization
    error) or one of the ``with_*`` constructors; ``ToviAgent.create(...)`` picks the constructor
    from the keyword arguments given.

    The leading arguments of every constructor: ``name``, ``system_prompt``, ``model`` (may be
    empty), ``max_iterations`` (the model calls one run may make) and ``workspace_home`` (the
    folder under which ``.kelvorinth/agents/<agent>/`` is kept; None means $HOME).

    An agent holds native resources: call ``close()`` (or use it as a context manager) when done;
    runs already started still finish. It is also closed when garbage-collected.
    """

    def __init__(self, name, system_prompt, model, max_iterations, workspace_home=None, *, lib=None):
        self._construct("new", lib, (name, system_prompt, model, max_iterations, workspace_home), {})

    @classmethod
    def _make(cls, constructor, lib, leading, own):
        agent = cls.__new__(cls)
        agent._construct(constructor, lib, leading, own)
        return agent

    @classmethod
    def with_llm(cls, name, system_prompt, model, max_iterations, workspace_home, llm_handler, *, lib=None):
        return cls._make("with_llm", lib, (name, system_prompt, model, max_iterations, workspace_home),
                         {"llm_handler": llm_handler})

    @classmethod
    def with_memory(cls, name, system_prompt, model, max_iterations, workspace_home, memories, memory_handler, *,
                    lib=None):
        return cls._make("with_memory", lib, (name, system_prompt, model, max_iterations, workspace_home),
                         {"memories": memories, "memory_handler": memory_handler})

    @classmethod
    def with_memory_and_llm(cls, name, system_prompt, model, max_iterations, workspace_home, memories,
                            memory_handler, llm_handler, *, lib=None):
        return cls._make("with_memory_and_llm", lib, (name, system_prompt, model, max_iterations, workspace_home),
                         {"memories": memories, "memory_handler": memory_handler, "llm_handler": llm_handler})

    @classmethod
    def with_tools(cls, name, system_prompt, model, max_iterations, workspace_home, tools, tool_handler, *,
                   lib=None):
        return cls._make("with_tools", lib, (name, system_prompt, model, max_iterations, workspace_home),
                         {"tools": tools, "tool_handler": tool_handler})

    @classmethod
    def with_tools_and_llm(cls, name, system_prompt, model, max_iterations, workspace_home, tools, tool_handler,
                           llm_handler, *, lib=None):
        return cls._make("with_tools_and_llm", lib, (name, system_prompt, model, max_iterations, workspace_home),
                         {"tools": tools, "tool_handler": tool_handler, "llm_handler": llm_handler})

    @classmethod
    def with_tools_and_memory(cls, name, system_prompt, model, max_iterations, workspace_home, tools, tool_handler,
                              memories, memory_handler, *, lib=None):
        return cls._make("with_tools_and_memory", lib, (name, system_prompt, model, max_iterations, workspace_home),
                         {"tools": tools, "tool_handler": tool_handler, "memories": memories,
                          "memory_handler": memory_handler})

    @classmethod
    def with_tools_memory_and_llm(cls, name, system_prompt, model, max_iterations, workspace_home, tools,
                                  tool_handler, memories, memory_handler, llm_handler, *, lib=None):
        return cls._make("with_tools_memory_and_llm", lib,
                         (name, system_prompt, model, max_iterations, workspace_home),
                         {"tools": tools, "tool_handler": tool_handler, "memories": memories,
                          "memory_handler": memory_handler, "llm_handler": llm_handler})

    @classmethod
    def create(cls, name, system_prompt="", model="", max_iterations=10, workspace_home=None, *, llm=None,
               tools=None, tool_handler=None, memories=None, memory_handler=None, lib=None):
        """The constructor that fits the arguments given: ``llm`` (a ToviLlmHandler), ``tools``
        with ``tool_handler``, ``memories`` (store names) with ``memory_handler``."""
        if (tools is None) != (tool_handler is None):
            raise TypeError("give tools and tool_handler together")
        if (memories is None) != (memory_handler is None):
            raise TypeError("give memories and memory_handler together")
        parts = tuple(part for part, given in (("tools", tools is not None), ("memory", memories is not None),
                                               ("llm", llm is not None)) if given)
        if not parts:
            return cls(name, system_prompt, model, max_iterations, workspace_home, lib=lib)
        constructor = _CONSTRUCTOR_BY_PARTS[parts]
        own = {"tools": tools, "tool_handler": tool_handler, "memories": memories, "memory_handler": memory_handler,
               "llm_handler": llm}
        own = {key: own[key] for key in _CONSTRUCTORS[constructor]}
        return cls._make(constructor, lib, (name, system_prompt, model, max_iterations, workspace_home), own)

    # ---- Construction and lifetime ---------------------------------------------------------------

    _CLONE_EXPORT = "tovi_py_fn_clone_toviagent"
    _FREE_EXPORT = "tovi_py_fn_free_toviagent"

    def _construct(self, constructor, lib, leading, own):
        lib = lib or library()
        self._exports = _agent_exports(lib)
        name, system_prompt, model, max_iterations, workspace_home = leading
        if not isinstance(max_iterations, int) or not 0 <= max_iterations <= 0xFFFFFFFF:
            raise ValueError(f"max_iterations must be an int from 0 to 4294967295, got {max_iterations!r}")
        own_values = []
        for arg in _CONSTRUCTORS[constructor]:
            value = own[arg]
            if arg == "tools":
                own_values.append(_tool_specs(value))
            elif arg == "memories":
                own_values.append(_strings(value))
            else:
                interface, methods = _HANDLER_INTERFACES[arg]
                own_values.append(require(value, interface, methods))
        texts = [text_argument(value, what) for value, what in
                 ((name, "name"), (system_prompt, "system_prompt"), (model, "model"))]
        home = _optional_string(workspace_home)
        args = [to_buffer(lib, text) for text in texts] + [max_iterations, to_buffer(lib, home)]
        handles = []
        for arg, value in zip(_CONSTRUCTORS[constructor], own_values):
            if isinstance(value, bytes):
                args.append(to_buffer(lib, value))
            else:
                handle = lower_handler(value)
                handles.append(handle)
                args.append(handle)
        status = new_status()
        handle = self._exports.constructors[constructor](*args, ctypes.byref(status))
        if status.code != 0:
            # Handles the call took over were given back already; the others are still ours.
            for taken in handles:
                forget_handle(taken)
            raise_for_status(lib, status)
        ExportedObject.__init__(self, lib, handle)

    def close(self):
        """Releases this object's reference to the agent. Runs already started still finish; once
        nothing refers to the agent any more, its worker serves what is queued and ends."""
        ExportedObject.close(self)

    # ---- Runs -----------------------------------------------------------------------------------

    def _start(self, method, session_id, user_message, *extra):
        lib = self._lib
        session, message = text_argument(session_id, "session_id"), text_argument(user_message, "user_message")
        reference = self._handle_for_call()
        return getattr(self._exports, method)(reference, to_buffer(lib, session), to_buffer(lib, message), *extra)

    def _start_with_events(self, session_id, user_message, step_handler):
        handler = lower_handler(as_step_handler(step_handler))
        try:
            return self._start("run_with_events", session_id, user_message, handler)
        except BaseException:
            forget_handle(handler)
            raise

    async def run(self, session_id: str, user_message: str) -> str:
        """Runs one user message in the named session; returns the final answer text."""
        data = await await_pending(self._lib, self._start("run", session_id, user_message))
        return data.decode("utf-8", "replace")

    async def run_with_events(self, session_id: str, user_message: str, step_handler) -> ToviRunResult:
        """As ``run``, handing each step to ``step_handler`` (a ToviStepHandler or a function of
        the step) at the moment it is recorded, on the agent's worker thread; returns the answer
        with every step."""
        handle = self._start_with_events(session_id, user_message, step_handler)
        return decode(ToviRunResult, await await_pending(self._lib, handle))

    async def run_with_trace(self, session_id: str, user_message: str) -> ToviRunResult:
        """As ``run``; returns the answer with every step."""
        data = await await_pending(self._lib, self._start("run_with_trace", session_id, user_message))
        return decode(ToviRunResult, data)

    def run_sync(self, session_id: str, user_message: str) -> str:
        """``run``, blocking the calling thread (for scripts without an event loop)."""
        return wait_pending(self._lib, self._start("run", session_id, user_message)).decode("utf-8", "replace")

    def run_with_events_sync(self, session_id: str, user_message: str, step_handler) -> ToviRunResult:
        """``run_with_events``, blocking the calling thread."""
        handle = self._start_with_events(session_id, user_message, step_handler)
        return decode(ToviRunResult, wait_pending(self._lib, handle))

    def run_with_trace_sync(self, session_id: str, user_message: str) -> ToviRunResult:
        """``run_with_trace``, blocking the calling thread."""
        return decode(ToviRunResult, wait_pending(self._lib, self._start("run_with_trace", session_id, user_message)))

    # ---- Settings -------------------------------------------------------------------------------

    def configure_workflow(self, agent_id: str, capabilities) -> None:
        """Sets the id and capabilities under which workflow runtimes created from now on route
        tasks to this agent (by default its name and no capabilities). Nothing is validated here."""
        lib = self._lib
        agent_id, capabilities = text_argument(agent_id, "agent_id"), _strings(capabilities)
        agent_id_buffer, capabilities_buffer = to_buffer(lib, agent_id), to_buffer(lib, capabilities)
        status = new_status()
        self._exports.configure_workflow(self._handle_for_call(), agent_id_buffer, capabilities_buffer,
                                         ctypes.byref(status))
        raise_for_status(lib, status)

    def set_agent_loop_handler(self, handler: ToviAgentLoopHandler) -> None:
        """Replaces the agent's built-in loop by ``handler`` for every run served after this call.

        Blocks until the worker has served every request queued before this one and then this one
        (a run in progress finishes with the loop it started with). Do not call it from inside a
        callback of the same agent: the worker is busy with that callback and cannot serve the
        change, so the call would wait forever. The library guards against the hang by not waiting
        when called on an agent's worker thread (the change then happens after the current run),
        but the rule stands. An agent whose set-up failed ignores the change.
        """
        require(handler, ToviAgentLoopHandler, ("run",))
        reference = self._handle_for_call()
        handle = lower_handler(handler)
        status = new_status()
        self._exports.set_agent_loop_handler(reference, handle, ctypes.byref(status))
        raise_for_status(self._lib, status)

    def clear_agent_loop_handler(self) -> None:
        """Puts the built-in loop back for every run served after this call. Blocks, and must not
        be called from inside a callback of the same agent, as ``set_agent_loop_handler``."""
        status = new_status()
        self._exports.clear_agent_loop_handler(self._handle_for_call(), ctypes.byref(status))
        raise_for_status(self._lib, status)
