"""ToviWorkflowRuntime: workflows of agents, run on a worker thread of their own.

    import asyncio, json, tovi

    writer = tovi.ToviAgent.with_llm("writer", "You write.", "my-model", 8, "/tmp/ws", Model())
    task = {"id": "draft", "target": {"type": "agent_id", "value": "writer"},
            "prompt": "Write about {{ input.topic }}"}
    workflow = {"id": "essay", "name": "Essay", "nodes": [{"id": "d", "kind": "task", "task_id": "draft"}]}

    async def main():
        with tovi.ToviWorkflowRuntime([writer], [task], [workflow], "/tmp/ws") as runtime:
            reply = json.loads(await runtime.start_json({"workflow_id": "essay", "input": {"topic": "owls"}}))
            print(reply["status"], reply["context"]["values"]["d"]["content"])

    asyncio.run(main())

Creating a runtime returns at once; its worker then copies each agent's workflow identity (the id
and capabilities set by ``ToviAgent.configure_workflow``, by default the agent's name and none:
later changes do not reach this runtime), reads the task and workflow definitions and builds the
engine. Every method answers with a JSON text: the requested document, or ``{"error": message}``
for any failure, set-up problems ("Initialization error: ...") included. Methods never raise for
the workflow's own errors.

Requests of one runtime are served one at a time in the order they were sent: a start or resume
keeps the worker busy until the run completes, fails or pauses at a human gate. Task nodes run on
the agents' own workers, as ordinary runs in the session "wf-<run id>-<node id>-attempt-<n>" with
the node's task folder as their workspace. Runs are kept under
``<workspace_home>/.kelvorinth/workflows/runs/<run id>/``. Each ``async`` method has a blocking
twin (``start_json_sync``...) for scripts.
"""

import ctypes

from ._buffers import new_status, raise_for_status, to_buffer
from ._arguments import json_argument, text_argument
from ._encoding import HANDLE, OPTIONAL_STRING, STRINGS, encode_value, sequence_of
from ._ffi import FfiBuffer, FfiCallStatus
from ._library import kept_for_library, library
from ._object import ExportedObject
from ._pending import await_pending, wait_pending
from .agent import ToviAgent

__all__ = ["ToviWorkflowRuntime"]


class _WorkflowExports:
    """The runtime's exports of one loaded library, bound once."""

    def __init__(self, lib):
        u64, buf = ctypes.c_uint64, FfiBuffer
        status = ctypes.POINTER(FfiCallStatus)
        prefix = "tovi_py_fn_method_toviworkflowruntime_"
        self.new = lib.function("tovi_py_fn_constructor_toviworkflowruntime_new", [buf, buf, buf, buf, status], u64)
        self.list_workflows_json = lib.function(prefix + "list_workflows_json", [u64], u64)
        self.list_runs_json = lib.function(prefix + "list_runs_json", [u64], u64)
        self.inspect_json = lib.function(prefix + "inspect_json", [u64, buf], u64)
        self.start_json = lib.function(prefix + "start_json", [u64, buf], u64)
        self.resume_json = lib.function(prefix + "resume_json", [u64, buf], u64)
        self.submit_intervention_json = lib.function(prefix + "submit_intervention_json", [u64, buf, buf, buf], u64)


class ToviWorkflowRuntime(ExportedObject):
    """A workflow runtime over ``agents`` (ToviAgent objects that may run task nodes), the task
    definitions ``tasks_json`` and workflow definitions ``workflows_json`` (each a JSON text, or a
    dict that is written as JSON), and ``workspace_home`` (the folder under which runs are kept;
    None means the current folder).

    The runtime keeps its agents alive for as long as its worker runs, also after they have been
    closed here. A runtime holds native resources: call ``close()`` (or use it as a context
    manager) when done; calls already started still finish.
    """

    _CLONE_EXPORT = "tovi_py_fn_clone_toviworkflowruntime"
    _FREE_EXPORT = "tovi_py_fn_free_toviworkflowruntime"

    def __init__(self, agents, tasks_json, workflows_json, workspace_home=None, *, lib=None):
        lib = lib or library()
        self._exports = kept_for_library(lib, "workflow runtime exports", _WorkflowExports)
        agents = list(agents)
        for agent in agents:
            if not isinstance(agent, ToviAgent):
                raise TypeError(f"agents must be ToviAgent objects, got {type(agent).__name__}")
        texts = [[json_argument(item, name) for item in items]
                 for name, items in (("tasks_json", tasks_json), ("workflows_json", workflows_json))]
        if workspace_home is not None and not isinstance(workspace_home, str):
            workspace_home = str(workspace_home)  # a path-like folder
        strings = [encode_value(STRINGS, items) for items in texts]
        home = encode_value(OPTIONAL_STRING, workspace_home)
        # Each handle carries a reference of its own, which the runtime takes over; on a failure
        # the library gives every reference it took back.
        handles = []
        try:
            for agent in agents:
                handles.append(agent._handle_for_call())
        except BaseException:
            for agent, taken in zip(agents, handles):
                agent._free(taken, ctypes.byref(new_status()))
            raise
        encoded_agents = encode_value(sequence_of(HANDLE), handles)
        agents_buffer, *buffers = [to_buffer(lib, data) for data in [encoded_agents] + strings + [home]]
        status = new_status()
        handle = self._exports.new(agents_buffer, *buffers, ctypes.byref(status))
        raise_for_status(lib, status)
        ExportedObject.__init__(self, lib, handle)

    def close(self):
        """Releases this object's reference to the runtime. Calls already started still finish;
        once nothing refers to it any more, its worker serves what is queued and ends."""
        ExportedObject.close(self)

    # ---- Requests -------------------------------------------------------------------------------

    def _call(self, method, *texts):
        lib = self._lib
        reference = self._handle_for_call()
        return getattr(self._exports, method)(reference, *(to_buffer(lib, text) for text in texts))

    def _submit(self, run_id, intervention_id, response):
        run, intervention = text_argument(run_id, "run_id"), text_argument(intervention_id, "intervention_id")
        if response is not None:
            response = text_argument(response, "response")
        answer = encode_value(OPTIONAL_STRING, response)
        return self._call("submit_intervention_json", run, intervention, answer)

    async def _reply(self, handle):
        return (await await_pending(self._lib, handle)).decode("utf-8", "replace")

    def _reply_sync(self, handle):
        return wait_pending(self._lib, handle).decode("utf-8", "replace")

    async def list_workflows_json(self) -> str:
        """A JSON array of strings, each the JSON text of one workflow definition, by id."""
        return await self._reply(self._call("list_workflows_json"))

    async def list_runs_json(self) -> str:
        """A JSON array of the stored run states, by run id."""
        return await self._reply(self._call("list_runs_json"))

    async def inspect_json(self, run_id: str) -> str:
        """The stored state of one run."""
        return await self._reply(self._call("inspect_json", text_argument(run_id, "run_id")))

    async def start_json(self, request_json) -> str:
        """Starts a run of a workflow, ``{"workflow_id": ..., "input": ...}`` (a JSON text or a
        dict), and drives it until it completes, fails or pauses; answers
        {"workflow_id", "run_id", "status", "context", "events"}."""
        return await self._reply(self._call("start_json", text_argument(json_argument(request_json, "request_json"),
                                                                 "request_json")))

    async def resume_json(self, run_id: str) -> str:
        """Drives a stored run on (after an intervention was answered); answers as ``start_json``."""
        return await self._reply(self._call("resume_json", text_argument(run_id, "run_id")))

    async def submit_intervention_json(self, run_id: str, intervention_id: str, response=None) -> str:
        """Stores a person's answer to a pending intervention and answers the saved run state. The
        run is not driven: ``resume_json`` applies the answer."""
        return await self._reply(self._submit(run_id, intervention_id, response))

    def list_workflows_json_sync(self) -> str:
        return self._reply_sync(self._call("list_workflows_json"))

    def list_runs_json_sync(self) -> str:
        return self._reply_sync(self._call("list_runs_json"))

    def inspect_json_sync(self, run_id: str) -> str:
        return self._reply_sync(self._call("inspect_json", text_argument(run_id, "run_id")))

    def start_json_sync(self, request_json) -> str:
        return self._reply_sync(self._call("start_json", text_argument(json_argument(request_json, "request_json"),
                                                                "request_json")))

    def resume_json_sync(self, run_id: str) -> str:
        return self._reply_sync(self._call("resume_json", text_argument(run_id, "run_id")))

    def submit_intervention_json_sync(self, run_id: str, intervention_id: str, response=None) -> str:
        return self._reply_sync(self._submit(run_id, intervention_id, response))
