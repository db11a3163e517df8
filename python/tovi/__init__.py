"""tovi: agents and workflows driven by a language model, over the tovi_py native library."""

from ._errors import ToviCallCancelled, ToviDecodeError, ToviEncodeError, ToviError, ToviLibraryError
from ._library import NativeLibrary, find_library, library, load_library
from ._logger import init_logger
from .agent import ToviAgent
from .callbacks import ToviAgentLoopHandler, ToviLlmHandler, ToviMemoryHandler, ToviStepHandler, ToviToolHandler
from .records import ToviExecutionStep, ToviMemoryEntry, ToviMemoryKind, ToviRunResult, ToviToolSpec
from .workflow import ToviWorkflowRuntime

__all__ = [
    "NativeLibrary",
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
    "find_library",
    "init_logger",
    "library",
    "load_library",
]
