"""tovi: agents and workflows driven by a language model, over the tovi_py native library.

    import asyncio, tovi

    class Model(tovi.ToviLlmHandler):
        def complete(self, model, messages_json, tools_json):
            return "Hello!"  # or {"content": ..., "tool_calls": [...], "model": ...}

    async def main():
        with tovi.ToviAgent.with_llm("Helper", "You help.", "my-model", 8, "/tmp/ws", Model()) as agent:
            print(await agent.run("session-1", "Hi"))

    asyncio.run(main())

ToviAgent is one agent (see its help for where its files go and how session ids map to them);
ToviWorkflowRuntime runs workflows of agents (see its help for the JSON forms of tasks and
workflows). The host supplies the model, and optionally tools, memory stores, a step receiver or a
whole agent loop, by subclassing ToviLlmHandler, ToviToolHandler, ToviMemoryHandler,
ToviStepHandler and ToviAgentLoopHandler and passing an instance (``Model()``, not the class
``Model``); their methods run on the agent's worker thread. None or a class given in place of
an instance, an instance of the interface itself, or a handler whose class lacks one of its
interface's required methods, is refused with a TypeError when it is given. An exception raised in a handler method becomes that call's failure
text ("Callback interface failure: <type>: <message>") and is also logged, with its traceback, as a
WARNING of the logger "tovi". help(tovi.callbacks) tells how calls arrive. A call made from a
handler that could only wait for that handler (a run on its own session through another agent, a
start or resume of the workflow driving it) answers an error at once instead.

Agents and workflow runtimes belong to the process that made them: in a process forked after
they were made, their calls raise RuntimeError at once.

The native library is found through the environment variable TOVI_LIBRARY, in the package folder,
or in the build folder of a source checkout; ``load_library(path)`` picks one explicitly.
"""

from ._errors import ToviCallCancelled, ToviDecodeError, ToviEncodeError, ToviError, ToviLibraryError
from ._library import NativeLibrary, find_library, library, load_library
from ._logger import init_logger
from .agent import ToviAgent
from .callbacks import ToviAgentLoopHandler, ToviLlmHandler, ToviMemoryHandler, ToviStepHandler, ToviToolHandler
from .records import ToviExecutionStep, ToviMemoryEntry, ToviMemoryKind, ToviRunResult, ToviToolSpec
from .workflow import ToviWorkflowRuntime

# NativeLibrary, find_library and library stay importable for tools and tests, but are not part of
# the documented surface.
__all__ = [
    "ToviAgent",
    "ToviAgentLoopHandler",
    "ToviCallCancelled",
    "ToviDecodeError",
    "ToviEncodeError",
    "ToviError",
    "ToviExecutionStep",
    "ToviLibraryError",
    "ToviLlmHandler",
    "ToviMemoryEntry",
    "ToviMemoryHandler",
    "ToviMemoryKind",
    "ToviRunResult",
    "ToviStepHandler",
    "ToviToolHandler",
    "ToviToolSpec",
    "ToviWorkflowRuntime",
    "init_logger",
    "load_library",
]
