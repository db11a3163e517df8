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
import os
from typing import Callable, Iterable, Optional, Union

from ._arguments import count_argument, list_argument, path_argument, text_argument
from ._buffers import new_status, raise_for_status, to_buffer
from ._encoding import OPTIONAL_STRING, STRINGS, encode_value, sequence_of
from ._ffi import FfiBuffer, FfiCallStatus
from ._library import NativeLibrary, kept_for_library, library
from ._object import ExportedObject
from ._pending import await_pending, wait_pending
from .callbacks import (
    ToviAgentLoopHandler,
    ToviLlmHandler,
    ToviMemoryHandler,
    ToviStepHandler,
    ToviToolHandler,
    as_step_handler,
    calling_agent,
    forget_handle,
    lower_handler,
    register_callback_tables,
    require,
)
from .records import ToviExecutionStep, ToviRunResult, ToviToolSpec, decode

__all__ = ["ToviAgent"]

Path = Union[str, os.PathLike]
StepHandler = Union[ToviStepHandler, Callable[[ToviExecutionStep], None]]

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
    "llm_handler": ToviLlmHandler,
    "tool_handler": ToviToolHandler,
    "memory_handler": ToviMemoryHandler,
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


def _strings(texts, name):
    texts = list_argument(texts, name, "str")
    for text in texts:
        if not isinstance(text, str):
            raise TypeError(f"{name} must be a list of str, got an item of type {type(text).__name__}")
    return encode_value(STRINGS, texts)


def _tool_specs(tools):
    tools = list_argument(tools, "tools", "ToviToolSpec")
    for tool in tools:
        if not isinstance(tool, ToviToolSpec):
            raise TypeError(f"tools must be ToviToolSpec items, got {type(tool).__name__}")
    return encode_value(sequence_of(ToviToolSpec.codec), tools)


class ToviAgent(ExportedObject):
    """An agent: a language model (the host's ``ToviLlmHandler``) with tools, memory and sessions
    kept in files, running on a worker thread of its own.

    Create it with ``ToviAgent(...)`` (no model: every run answers an initialization error), one
    of the ``with_*`` constructors, or ``ToviAgent.create(...)``, which picks the constructor from
    the keyword arguments given. Creating returns at once; the worker sets the agent up in the
    background and reports set-up problems as the answer of every run ("Initialization error: ...").

    Files. The agent keeps its files in ``<root>/.kelvorinth/agents/<agent key>/`` with the
    subfolders ``memory/``, ``sessions/`` and ``tasks/``. ``root`` is ``workspace_home`` when given
    (an empty one means the current folder); otherwise $HOME, else $USERPROFILE, else ".".
    The key of a name or session id is made by this rule: ASCII letters are lower-cased, ASCII
    letters and digits are kept, every run of other characters (spaces, punctuation, "-", "_" and
    every non-ASCII character, letters included) becomes one "-", "-" at either end is dropped, and
    a key left empty is "agent". So:

    - names or session ids that differ only in case, punctuation, spacing or non-ASCII letters
      share one agent folder or one session: "Chat 1", "chat_1" and "CHAT--1" are all the session
      file ``sessions/chat-1.json``; "Café" gives "caf";
    - every id without an ASCII letter or digit ("", "---", "日本") shares the one session "agent";
    - a session id that looks like a path ("../x") is a plain name ("x"): files stay in the folders.

    Each session is one file, ``sessions/<key>.json``, holding its whole history; a run's built-in
    tools work in its task folder ``tasks/<key>/``. A session keeps the system prompt it was opened
    with: the system message is written once, when the session is new, so a later agent of the same
    name and root with another ``system_prompt`` continues old sessions with the first prompt (use
    a new session id, or another name, to start over). Memory is recalled once, when a session
    opens. Two agents of the same name and root share their files; turns on one session, by any of
    them in any process, run one after another (a lock on ``sessions/.session-locks``). A turn that
    cannot have that lock (the lock file cannot be opened for writing, or it was removed while the
    turn ran) answers the error and writes nothing.

    The system message of a new session is the agent's text around ``system_prompt``::

        You are <name>.
        <system_prompt> Use tools via JSON calls when needed.
        <loop instructions>
        Available tools: <JSON object: each tool's name -> {"description": ..., "parameters": ...}>
        Agent workspace: <the agent's folder>
        Current task workspace: <the run's task folder>
        - When using write_file or read_file, use simple relative paths (e.g. "note.md", ...

    (the last line goes on telling the model that paths are resolved relative to the task
    folder), then, when memory was recalled for the session, a blank line, "## Memory Context"
    and one line "- [<kind>] <content>" per entry. The loop instructions are a fixed text (work
    in a loop until a final reply is ready; prefer native tool calls, else answer with only
    {"tool": "tool_name", "args": {...}}; finish in plain text); a ``system_prompt`` holding a
    section ``<tovi:agentic-loop>...</tovi:agentic-loop>`` gives its own instead, and the
    section is taken out of the prompt's text.

    Built-in tools. Every agent has three tools besides the host's (a host tool of the same name
    replaces one); their arguments are JSON objects:

    - ``read_file`` {"path": text}: the file's whole text, or "File not found." (missing, not a
      regular file, unreadable or not UTF-8);
    - ``write_file`` {"path": text, "content": text}: replaces the file's whole content, making
      missing folders, and answers "File written.";
    - ``exec`` {"cmd": text}: runs ``/bin/sh -c <cmd>`` in the task folder, with the host's
      standard input and environment, and answers "stdout: <out>\\nstderr: <err>\\nrc: <exit
      code>" (a process ended by a signal gives minus the signal's number; each output keeps its
      first 8 MiB, and a note says when it was cut), or "Exec error: ..." when the command cannot
      be started. There is no time limit, whatever its description ("Execute shell command
      safely.") suggests: the run waits until the command has ended and closed its outputs, so
      a command that never ends holds the agent's worker for ever.

    Paths are relative to the run's task folder (``tasks/<session key>/``, or a workflow node's
    task folder) and must stay inside it: an absolute path, or one that ".." or a symbolic link
    leads out of, is refused with a text beginning "Error: ". Arguments of another form answer
    "Error: failed to parse tool arguments: ...". A tool never fails the run: every outcome is
    a result text that the model reads.

    Runs. ``run`` answers the final text; runs never raise for the agent's own failures (model,
    tools, set-up): those come back as the answer text. Runs of one agent are served one at a time,
    in the order they were started; several agents run in parallel. Each ``async`` method has a
    blocking twin (``run_sync``...) for code without an event loop. A run is handed to the worker
    as soon as its call starts; cancelling the awaiting task (``task.cancel()``,
    ``asyncio.wait_for`` timing out) only stops the waiting: the worker still finishes that run
    (model calls, tools, session file), as a run started from a host thread, and its answer is
    dropped. The wait ends at once: a wait is on record only while someone waits, so a callback
    that gave a run up no longer counts as waiting for that agent.

    Callbacks (model, tools, memory, steps, a replacement loop) run on the agent's worker thread.
    Calling ``run``/``run_sync`` (or their twins) on the same agent from inside one of them would
    wait forever for the busy worker, so it raises RuntimeError. A run from inside a callback on the
    callback's own session through another agent of the same name (any spelling of the session id
    that names the same file) answers at once with an error ("The turn on session file '<key>.json'
    is held by the call this one was made from; ..."); so does a run that would wait, through any
    chain of the library's own waits in this process, for the callback: one queued on an agent
    whose current run waits for a session the callback's turn holds, or on an agent whose callback
    in turn waits for this agent ("Worker error: agent worker is busy with a call that waits for
    this run; ..."), or a turn whose session lock is held by such a run ("... is held by a call
    that waits for this one; ..."). The callback's own turn goes on. Two waits stay out of the
    library's sight and wait for ever: a callback that hands the call to another thread (an event
    loop through ``run_coroutine_threadsafe``, a thread pool) and waits for it there, and a wait
    for another process that waits for this one.

    An agent holds native resources: call ``close()`` (or use it as a context manager) when done;
    runs already started still finish. It is also closed when garbage-collected.

    An agent belongs to the process that made it, where its worker thread runs. In a process
    forked after it was made (``os.fork()``, or ``multiprocessing`` with the fork start method)
    every call of it raises RuntimeError at once: make the agent in the process that uses it.
    """

    def __init__(self, name: str, system_prompt: str, model: str, max_iterations: int,
                 workspace_home: Optional[Path] = None, *, lib: Optional[NativeLibrary] = None) -> None:
        """An agent without a model handler: every run answers "Initialization error: ...".

        ``name``: the agent's name (its folder key, see the class help). ``system_prompt``: the
        prompt a new session opens with. ``model``: the model text handed to the model handler
        (may be empty). ``max_iterations``: the most model calls one run may make (an int from 0
        to 4294967295). ``workspace_home``: the root folder (str or os.PathLike); None means $HOME.
        ``lib``: the loaded library to use, by default the one ``load_library`` found.
        """
        self._construct("new", lib, (name, system_prompt, model, max_iterations, workspace_home), {})

    @classmethod
    def _make(cls, constructor, lib, leading, own):
        agent = cls.__new__(cls)
        agent._construct(constructor, lib, leading, own)
        return agent

    @classmethod
    def with_llm(cls, name: str, system_prompt: str, model: str, max_iterations: int,
                 workspace_home: Optional[Path], llm_handler: ToviLlmHandler, *,
                 lib: Optional[NativeLibrary] = None) -> "ToviAgent":
        """An agent whose model is ``llm_handler``, with the built-in tools (read_file,
        write_file, exec...) and the default file-backed memory. The leading arguments are those
        of ``ToviAgent(...)``."""
        return cls._make("with_llm", lib, (name, system_prompt, model, max_iterations, workspace_home),
                         {"llm_handler": llm_handler})

    @classmethod
    def with_memory(cls, name: str, system_prompt: str, model: str, max_iterations: int,
                    workspace_home: Optional[Path], memories: Iterable[str], memory_handler: ToviMemoryHandler,
                    *, lib: Optional[NativeLibrary] = None) -> "ToviAgent":
        """An agent whose memory is the host's stores named in ``memories`` (a list of str), all
        served by ``memory_handler``; no model handler, so every run answers an initialization
        error. The leading arguments are those of ``ToviAgent(...)``."""
        return cls._make("with_memory", lib, (name, system_prompt, model, max_iterations, workspace_home),
                         {"memories": memories, "memory_handler": memory_handler})

    @classmethod
    def with_memory_and_llm(cls, name: str, system_prompt: str, model: str, max_iterations: int,
                            workspace_home: Optional[Path], memories: Iterable[str],
                            memory_handler: ToviMemoryHandler, llm_handler: ToviLlmHandler, *,
                            lib: Optional[NativeLibrary] = None) -> "ToviAgent":
        """An agent with the host's model and the host's memory stores (``memories``, a list of
        store names, served by ``memory_handler``). The leading arguments are those of
        ``ToviAgent(...)``."""
        return cls._make("with_memory_and_llm", lib, (name, system_prompt, model, max_iterations, workspace_home),
                         {"memories": memories, "memory_handler": memory_handler, "llm_handler": llm_handler})

    @classmethod
    def with_tools(cls, name: str, system_prompt: str, model: str, max_iterations: int,
                   workspace_home: Optional[Path], tools: Iterable[ToviToolSpec], tool_handler: ToviToolHandler,
                   *, lib: Optional[NativeLibrary] = None) -> "ToviAgent":
        """An agent with the host's tools (``tools``, a list of ToviToolSpec, all served by
        ``tool_handler``) besides the built-in ones; no model handler, so every run answers an
        initialization error. The leading arguments are those of ``ToviAgent(...)``."""
        return cls._make("with_tools", lib, (name, system_prompt, model, max_iterations, workspace_home),
                         {"tools": tools, "tool_handler": tool_handler})

    @classmethod
    def with_tools_and_llm(cls, name: str, system_prompt: str, model: str, max_iterations: int,
                           workspace_home: Optional[Path], tools: Iterable[ToviToolSpec],
                           tool_handler: ToviToolHandler, llm_handler: ToviLlmHandler, *,
                           lib: Optional[NativeLibrary] = None) -> "ToviAgent":
        """An agent with the host's model and the host's tools (``tools``, a list of
        ToviToolSpec, served by ``tool_handler``) besides the built-in ones. The leading arguments
        are those of ``ToviAgent(...)``."""
        return cls._make("with_tools_and_llm", lib, (name, system_prompt, model, max_iterations, workspace_home),
                         {"tools": tools, "tool_handler": tool_handler, "llm_handler": llm_handler})

    @classmethod
    def with_tools_and_memory(cls, name: str, system_prompt: str, model: str, max_iterations: int,
                              workspace_home: Optional[Path], tools: Iterable[ToviToolSpec],
                              tool_handler: ToviToolHandler, memories: Iterable[str],
                              memory_handler: ToviMemoryHandler, *,
                              lib: Optional[NativeLibrary] = None) -> "ToviAgent":
        """An agent with the host's tools and memory stores; no model handler, so every run
        answers an initialization error. The leading arguments are those of ``ToviAgent(...)``."""
        return cls._make("with_tools_and_memory", lib, (name, system_prompt, model, max_iterations, workspace_home),
                         {"tools": tools, "tool_handler": tool_handler, "memories": memories,
                          "memory_handler": memory_handler})

    @classmethod
    def with_tools_memory_and_llm(cls, name: str, system_prompt: str, model: str, max_iterations: int,
                                  workspace_home: Optional[Path], tools: Iterable[ToviToolSpec],
                                  tool_handler: ToviToolHandler, memories: Iterable[str],
                                  memory_handler: ToviMemoryHandler, llm_handler: ToviLlmHandler, *,
                                  lib: Optional[NativeLibrary] = None) -> "ToviAgent":
        """An agent with the host's model, tools and memory stores. The leading arguments are
        those of ``ToviAgent(...)``."""
        return cls._make("with_tools_memory_and_llm", lib,
                         (name, system_prompt, model, max_iterations, workspace_home),
                         {"tools": tools, "tool_handler": tool_handler, "memories": memories,
                          "memory_handler": memory_handler, "llm_handler": llm_handler})

    @classmethod
    def create(cls, name: str, system_prompt: str = "", model: str = "", max_iterations: int = 10,
               workspace_home: Optional[Path] = None, *, llm: Optional[ToviLlmHandler] = None,
               tools: Optional[Iterable[ToviToolSpec]] = None, tool_handler: Optional[ToviToolHandler] = None,
               memories: Optional[Iterable[str]] = None, memory_handler: Optional[ToviMemoryHandler] = None,
               lib: Optional[NativeLibrary] = None) -> "ToviAgent":
        """The constructor that fits the arguments given: ``llm`` (a ToviLlmHandler), ``tools``
        with ``tool_handler``, ``memories`` (store names) with ``memory_handler``. The leading
        arguments are those of ``ToviAgent(...)``.

            agent = tovi.ToviAgent.create("Helper", "You help.", "my-model", llm=Model())
        """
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
        texts = [text_argument(value, what) for value, what in
                 ((name, "name"), (system_prompt, "system_prompt"), (model, "model"))]
        max_iterations = count_argument(max_iterations, "max_iterations", 0xFFFFFFFF)
        workspace_home = path_argument(workspace_home, "workspace_home")
        own_values = []
        for arg in _CONSTRUCTORS[constructor]:
            value = own[arg]
            if arg == "tools":
                own_values.append(_tool_specs(value))
            elif arg == "memories":
                own_values.append(_strings(value, "memories"))
            else:
                own_values.append(require(value, _HANDLER_INTERFACES[arg]))
        # The key that the handlers' calls carry: it tells a callback of this agent from others.
        self._callback_owner = object()
        self._description = (name, model, workspace_home)
        home = encode_value(OPTIONAL_STRING, workspace_home)
        args = [to_buffer(lib, text) for text in texts] + [max_iterations, to_buffer(lib, home)]
        handles = []
        for arg, value in zip(_CONSTRUCTORS[constructor], own_values):
            if isinstance(value, bytes):
                args.append(to_buffer(lib, value))
            else:
                handle = lower_handler(value, self._callback_owner)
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

    def _describe(self):
        name, model, home = self._description
        return f"{name!r} model={model!r} workspace_home={home!r}"

    def close(self) -> None:
        """Releases this object's reference to the agent. Runs already started still finish; once
        nothing refers to the agent any more (a workflow runtime keeps its agents), its worker
        serves what is queued and ends. Closing twice does nothing."""
        ExportedObject.close(self)

    # ---- Runs -----------------------------------------------------------------------------------

    def _start(self, method, called_as, session_id, user_message, *extra):
        self._refuse_if_made_in_another_process()
        owner = getattr(self, "_callback_owner", None)
        if owner is not None and calling_agent() is owner:
            raise RuntimeError(
                f"ToviAgent.{called_as} was called from inside a callback of the same agent: callbacks run on "
                "the agent's worker thread, which serves one request at a time, so this run could never "
                "start and the call would wait forever. Start the run from another thread or task, after "
                "the callback has returned, or on another agent.")
        lib = self._lib
        session = text_argument(session_id, "session_id")
        message = text_argument(user_message, "user_message")
        reference = self._handle_for_call()
        return getattr(self._exports, method)(reference, to_buffer(lib, session), to_buffer(lib, message), *extra)

    def _start_with_events(self, called_as, session_id, user_message, step_handler):
        handler = lower_handler(as_step_handler(step_handler), getattr(self, "_callback_owner", None))
        try:
            return self._start("run_with_events", called_as, session_id, user_message, handler)
        except BaseException:
            forget_handle(handler)
            raise

    async def run(self, session_id: str, user_message: str) -> str:
        """Runs ``user_message`` in the session ``session_id`` and returns the final answer text.

        The session's history is read from and written back to its file (see the class help for
        how session ids map to files). Failures of the model, the tools or the set-up come back as
        the answer text, never as an exception. Cancelling the awaiting task does not stop the
        run: the worker still finishes it, as a run started from a host thread, and drops the
        answer; the caller stops waiting for the agent at once. Raises RuntimeError when called
        from inside a callback of this agent, ValueError when the agent is closed.
        """
        data = await await_pending(self._lib, self._start("run", "run", session_id, user_message))
        return data.decode("utf-8", "replace")

    async def run_with_events(self, session_id: str, user_message: str,
                              step_handler: StepHandler) -> ToviRunResult:
        """As ``run``, handing each step to ``step_handler`` (a ToviStepHandler or a function of
        the ToviExecutionStep) at the moment it is recorded, on the agent's worker thread; returns
        a ToviRunResult: the answer and every step (the same ones the handler received). An
        exception in the handler is ignored."""
        handle = self._start_with_events("run_with_events", session_id, user_message, step_handler)
        return decode(ToviRunResult, await await_pending(self._lib, handle))

    async def run_with_trace(self, session_id: str, user_message: str) -> ToviRunResult:
        """As ``run``; returns a ToviRunResult: the answer and every step of the run."""
        handle = self._start("run_with_trace", "run_with_trace", session_id, user_message)
        return decode(ToviRunResult, await await_pending(self._lib, handle))

    def run_sync(self, session_id: str, user_message: str) -> str:
        """``run``, blocking the calling thread until the answer is there (for code without an
        event loop). Raises RuntimeError when called from inside a callback of this agent."""
        handle = self._start("run", "run_sync", session_id, user_message)
        return wait_pending(self._lib, handle).decode("utf-8", "replace")

    def run_with_events_sync(self, session_id: str, user_message: str,
                             step_handler: StepHandler) -> ToviRunResult:
        """``run_with_events``, blocking the calling thread until the answer is there."""
        handle = self._start_with_events("run_with_events_sync", session_id, user_message, step_handler)
        return decode(ToviRunResult, wait_pending(self._lib, handle))

    def run_with_trace_sync(self, session_id: str, user_message: str) -> ToviRunResult:
        """``run_with_trace``, blocking the calling thread until the answer is there."""
        handle = self._start("run_with_trace", "run_with_trace_sync", session_id, user_message)
        return decode(ToviRunResult, wait_pending(self._lib, handle))

    # ---- Settings -------------------------------------------------------------------------------

    def configure_workflow(self, agent_id: str, capabilities: Iterable[str]) -> None:
        """Sets the id and the capabilities (a list of str) under which workflow runtimes created
        from now on route task nodes to this agent; by default its name and no capabilities. A
        runtime copies them when it starts: later calls do not reach it. Nothing is validated
        here; a runtime refuses an empty or repeated agent id when it sets up."""
        lib = self._lib
        agent_id, capabilities = text_argument(agent_id, "agent_id"), _strings(capabilities, "capabilities")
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
        require(handler, ToviAgentLoopHandler)
        reference = self._handle_for_call()
        handle = lower_handler(handler, self._callback_owner)
        status = new_status()
        self._exports.set_agent_loop_handler(reference, handle, ctypes.byref(status))
        raise_for_status(self._lib, status)

    def clear_agent_loop_handler(self) -> None:
        """Puts the built-in loop back for every run served after this call. Blocks, and must not
        be called from inside a callback of the same agent, as ``set_agent_loop_handler``."""
        status = new_status()
        self._exports.clear_agent_loop_handler(self._handle_for_call(), ctypes.byref(status))
        raise_for_status(self._lib, status)
