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
keeps the worker busy until the run completes, fails or pauses at a human gate (listing and
inspecting never wait for it). Task nodes run on
the agents' own workers, as ordinary runs in the session "wf-<run id>-<node id>-attempt-<n>" with
the node's task folder as their workspace. Runs are kept under
``<workspace_home>/.kelvorinth/workflows/runs/<run id>/``. Each ``async`` method has a blocking
twin (``start_json_sync``...) for scripts.
"""

import ctypes
from typing import Iterable, Optional, Union

from ._arguments import json_argument, list_argument, path_argument, text_argument
from ._buffers import new_status, raise_for_status, to_buffer
from ._encoding import HANDLE, OPTIONAL_STRING, STRINGS, encode_value, sequence_of
from ._ffi import FfiBuffer, FfiCallStatus
from ._library import NativeLibrary, kept_for_library, library
from ._object import ExportedObject
from ._pending import await_pending, wait_pending
from .agent import Path, ToviAgent

__all__ = ["ToviWorkflowRuntime"]

JsonDocument = Union[str, bytes, dict, list]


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
    """Runs workflows of agents: graphs of task, decision, human-gate, transform and join nodes.

    ``ToviWorkflowRuntime(agents, tasks_json, workflows_json, workspace_home=None)``: ``agents`` is
    a list of ToviAgent that may run task nodes; ``tasks_json`` and ``workflows_json`` are LISTS of
    definitions, each item one task or one workflow as a JSON text or a dict (written as JSON); a
    bare str, bytes or dict in their place is a TypeError. Runs are kept under
    ``<workspace_home>/.kelvorinth/workflows/runs/<run id>/`` (state.json, events.jsonl,
    interventions.json, workflow.json and the task nodes' folders ``tasks/<node id>/``);
    ``workspace_home`` None means the current folder.

    A task (one per item of ``tasks_json``; only ``id``, ``target`` and ``prompt`` are required)::

        {"id": "draft",
         "target": {"type": "agent_id", "value": "writer"},   # or {"type": "capabilities",
                                                              #     "value": ["write", "edit"]}
         "prompt": "Write about {{ input.topic }}",
         "input_bindings": {"topic": "input.topic"},          # name -> dotted context path
         "input_transform": null, "output_transform": null,   # "identity", "extract_content"
         "output_key": "draft",                               # context key of the output
         "retry_policy": {"max_attempts": 3},                 # attempts in all, the first included
         "failure_policy": "continue_best_effort"}            # or "fail_workflow",
                                                              #    "pause_for_intervention"

    An agent is named by the id set with ``ToviAgent.configure_workflow`` (by default its name); a
    capabilities target needs exactly one agent having all of them. The prompt's ``{{ name }}``
    placeholders come from the task input and the run's context (``input`` is the run input, each
    node's output stands under its output key); a text value goes in as it is, any other value as
    compact JSON. A prompt without any "{{" gets the task input (unless it is null or an empty
    object) appended after "Workflow input:". Without input_bindings the task input is the run
    input.

    Nothing found is no error: a placeholder that finds nothing (or finds null) gives the empty
    text, and an input binding or a transform's ``input_key`` that finds nothing gives null; the
    run goes on with that.

    The run's context holds the run input under "input" and each finished node's output under the
    node's output key: the node's ``output_key``, else its task's ``output_key``, else the node id.
    A task node's output is {"content": the agent's answer, "agent_id", "session_id", "attempt"}
    (or what its output transform makes of it); a human gate's {"approved", "response"}; a
    decision's {"matched": true or false}; a join's {"joined": [the nodes whose edges into it
    fired]}. Input bindings, a transform's ``input_key`` and conditions are dotted paths into that
    context ("draft.content", "ok.approved").

    A workflow (one per item of ``workflows_json``; ``id`` and ``name`` are required)::

        {"id": "essay", "name": "Essay",
         "nodes": [
           {"id": "d", "kind": "task", "task_id": "draft"},             # or "task": {inline task}
           {"id": "ok", "kind": "human_gate", "prompt": "Publish it?"},
           {"id": "go", "kind": "decision", "condition": "ok.approved"},
           {"id": "t", "kind": "transform", "transform_id": "extract_content",   # or "identity"
            "input_key": "draft"},                 # the output of d, under its task's output key
           {"id": "j", "kind": "join"}],
         "edges": [
           {"from": "d", "to": "ok", "transition": {"type": "on_success"}},  # also "on_failure"
           {"from": "ok", "to": "go", "transition": {"type": "always"}},
           {"from": "go", "to": "t", "transition": {"type": "condition", "value": "go.matched"}},
           {"from": "t", "to": "j", "transition": {"type": "on_success"}}],
         "retry_policy": null, "failure_policy": null}

    Every node may also carry ``output_key``, ``retry_policy`` and ``failure_policy`` (the node's
    policy wins over its task's, which wins over the workflow's; without any, one attempt and
    "continue_best_effort"). Run ids are "wf-<nanoseconds>". A task node's agent run uses the
    session "wf-<run id>-<node id>-attempt-<n>" with the node's task folder as its workspace. A
    node id or run id that is empty, "." or "..", or holds "/", "\\" or ":" is refused.

    Human gates. A run that reaches a human gate pauses with a pending intervention (listed in the
    run state's "pending_interventions"). Answer it with ``submit_intervention_json(run_id,
    intervention_id, response)``, then drive the run on with ``resume_json(run_id)``.

    An intervention in "pending_interventions" (as ``inspect_json`` and
    ``submit_intervention_json`` answer it, and as the run folder's interventions.json holds it)
    has exactly these members::

        {"id": "int-1718000000000000000",   # pass this as intervention_id
         "workflow_id": "essay", "run_id": "wf-1718000000000000000",
         "node_id": "ok",                   # the node that waits for the answer
         "prompt": "Publish it?",           # the gate's prompt, or for a failed node "Node 'd'
                                            #   failed after 3 attempt(s). Reply with retry, skip,
                                            #   continue, or fail."
         "reason": "human_gate",            # or "step_failure:<the node's last error>"
         "response": null,                  # the answer given, null until answered (or for None)
         "status": "pending",               # "resolved" once answered
         "created_at": 1718000000000000000, # nanoseconds since 1970, an integer
         "resolved_at": null}               # the same, null until answered

    An answered intervention stays in the list, "resolved", until the next ``resume_json``
    applies it and drops it. The events name it otherwise: "intervention_requested" is {"type",
    "intervention_id", "node_id", "reason"} and "intervention_resolved" {"type",
    "intervention_id", "node_id"}; their "intervention_id" is the intervention's "id". The gate's
    output becomes {"approved": ..., "response": ...}: "approved" is false, a refusal, when the
    response trimmed and lower-cased is "", "0", "no" or "false", or when no response (None) was
    given; any other text approves. An intervention raised by "pause_for_intervention" takes
    "retry", "continue" or "skip" (any case, spaces around ignored); any other answer, None
    included, fails the run.

    Every method answers a JSON text: the requested document, or ``{"error": message}`` for any
    failure (a set-up problem such as a definition that does not read is "Initialization error:
    ..." on every call); methods never raise for the workflow's own errors. Creating returns at
    once; the worker then copies each agent's workflow id and capabilities (later
    ``configure_workflow`` calls do not reach it), reads the definitions and builds the engine.
    Requests are served one at a time in the order sent: a start or resume keeps the worker busy
    until the run completes, fails or pauses. Listing workflows, listing runs and inspecting never
    wait for that: once the runtime has set up they read the state as last saved at once. Starts,
    resumes and answers of one run wait for each other, in any runtime or process (a lock on
    ``runs/.run-locks``). From inside a callback of a task being driven, a start or resume on the
    same runtime, or a resume or answer of the same run through another runtime, answers
    ``{"error": ...}`` at once instead of waiting for the drive that waits for it; so does any such
    request that would wait for the callback through a chain of the library's own waits (agents'
    workers, session and run locks of this process). Each ``async``
    method has a blocking twin (``start_json_sync``...). Cancelling an awaiting task does not stop a
    request already sent: the worker still serves it, as a request from a host thread, while the
    caller's wait for the runtime ends at once.

    The runtime keeps its agents alive for as long as its worker runs, also after they have been
    closed here. It holds native resources: call ``close()`` (or use it as a context manager)
    when done; calls already started still finish. Like an agent, it belongs to the process that
    made it: in a process forked after it was made, every call of it raises RuntimeError at once.
    """

    _CLONE_EXPORT = "tovi_py_fn_clone_toviworkflowruntime"
    _FREE_EXPORT = "tovi_py_fn_free_toviworkflowruntime"

    def __init__(self, agents: Iterable[ToviAgent], tasks_json: Iterable[JsonDocument],
                 workflows_json: Iterable[JsonDocument], workspace_home: Optional[Path] = None, *,
                 lib: Optional[NativeLibrary] = None) -> None:
        """A runtime over ``agents`` (a list of ToviAgent), the task definitions ``tasks_json``
        and the workflow definitions ``workflows_json`` (each a list whose items are JSON texts or
        dicts, one definition each; see the class help for their form), keeping its runs under
        ``workspace_home`` (str or os.PathLike; None means the current folder). ``lib``: the
        loaded library to use, by default the one ``load_library`` found."""
        lib = lib or library()
        self._exports = kept_for_library(lib, "workflow runtime exports", _WorkflowExports)
        agents = list_argument(agents, "agents", "ToviAgent")
        for agent in agents:
            if isinstance(agent, type):
                raise TypeError(f"agents must be ToviAgent objects: got the class {agent.__name__} where a "
                                f"ToviAgent instance is expected: pass an agent made by ToviAgent(...) or one "
                                f"of its with_* constructors")
            if not isinstance(agent, ToviAgent):
                raise TypeError(f"agents must be ToviAgent objects, got {type(agent).__name__}")
        texts = [[json_argument(item, f"each item of {name}") for item in
                  list_argument(items, name, f"{what} definitions (each a JSON text or a dict)")]
                 for name, items, what in (("tasks_json", tasks_json, "task"),
                                           ("workflows_json", workflows_json, "workflow"))]
        workspace_home = path_argument(workspace_home, "workspace_home")
        self._description = ([agent._description[0] for agent in agents], len(texts[0]), len(texts[1]),
                             workspace_home)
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

    def _describe(self):
        agents, tasks, workflows, home = self._description
        return f"agents={agents!r} tasks={tasks} workflows={workflows} workspace_home={home!r}"

    def close(self) -> None:
        """Releases this object's reference to the runtime. Calls already started still finish;
        once nothing refers to it any more, its worker serves what is queued and ends."""
        ExportedObject.close(self)

    # ---- Requests -------------------------------------------------------------------------------

    def _call(self, method, *texts):
        lib = self._lib
        reference = self._handle_for_call()
        return getattr(self._exports, method)(reference, *(to_buffer(lib, text) for text in texts))

    def _start(self, request_json):
        return self._call("start_json", text_argument(json_argument(request_json, "request_json"), "request_json"))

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
        """A JSON array of strings, each the compact JSON text of one registered workflow
        definition, in ascending id order."""
        return await self._reply(self._call("list_workflows_json"))

    async def list_runs_json(self) -> str:
        """A JSON array of the stored run states, by run id."""
        return await self._reply(self._call("list_runs_json"))

    async def inspect_json(self, run_id: str) -> str:
        """The stored state of one run, compact: {"workflow_id", "run_id", "status", "created_at",
        "updated_at", "input", "context": {"values": {...}}, "node_states": {node id: {...}},
        "pending_interventions": [...], "failed_nodes": [...]}; status is one of "pending",
        "running", "paused", "completed", "completed_with_failures", "failed". Each item of
        "pending_interventions" is {"id", "workflow_id", "run_id", "node_id", "prompt", "reason",
        "response", "status", "created_at", "resolved_at"} (see the class help): its "id" is the
        ``intervention_id`` that ``submit_intervention_json`` takes."""
        return await self._reply(self._call("inspect_json", text_argument(run_id, "run_id")))

    async def start_json(self, request_json: JsonDocument) -> str:
        """Starts a run, ``{"workflow_id": "essay", "input": {...}}`` (a JSON text or a dict;
        "input" defaults to {}), and drives it until it completes, fails or pauses; answers
        {"workflow_id", "run_id", "status", "context": {"values": {...}}, "events": [...]}, the
        events being those of this call."""
        return await self._reply(self._start(request_json))

    async def resume_json(self, run_id: str) -> str:
        """Applies the answered interventions of a stored run and drives it on; answers as
        ``start_json``, with the events of this call only."""
        return await self._reply(self._call("resume_json", text_argument(run_id, "run_id")))

    async def submit_intervention_json(self, run_id: str, intervention_id: str,
                                       response: Optional[str] = None) -> str:
        """Stores a person's answer (``response``; None for no answer) to a pending intervention
        and answers the saved run state, as ``inspect_json`` does. ``intervention_id`` is the
        "id" of an item of the run state's "pending_interventions" (not a member named
        "intervention_id": that name is the events'); an id the run does not list answers
        {"error": "Intervention '<id>' not found for run '<run id>'."}. The item becomes
        "status": "resolved" with its "response" and "resolved_at" set. The run is not driven:
        ``resume_json`` applies the answer. See the class help for which answers a human gate
        takes as a refusal."""
        return await self._reply(self._submit(run_id, intervention_id, response))

    def list_workflows_json_sync(self) -> str:
        """``list_workflows_json``, blocking the calling thread."""
        return self._reply_sync(self._call("list_workflows_json"))

    def list_runs_json_sync(self) -> str:
        """``list_runs_json``, blocking the calling thread."""
        return self._reply_sync(self._call("list_runs_json"))

    def inspect_json_sync(self, run_id: str) -> str:
        """``inspect_json``, blocking the calling thread."""
        return self._reply_sync(self._call("inspect_json", text_argument(run_id, "run_id")))

    def start_json_sync(self, request_json: JsonDocument) -> str:
        """``start_json``, blocking the calling thread until the run completes, fails or pauses."""
        return self._reply_sync(self._start(request_json))

    def resume_json_sync(self, run_id: str) -> str:
        """``resume_json``, blocking the calling thread."""
        return self._reply_sync(self._call("resume_json", text_argument(run_id, "run_id")))

    def submit_intervention_json_sync(self, run_id: str, intervention_id: str,
                                      response: Optional[str] = None) -> str:
        """``submit_intervention_json``, blocking the calling thread."""
        return self._reply_sync(self._submit(run_id, intervention_id, response))
