"""Workflow runtimes end to end through the package: set-up from agents and JSON texts, listing,
starting runs whose task nodes run on agents with a scripted model, inspecting, human gates
answered and resumed, the run files, agent identities copied once, constructor argument errors,
and objects or calls let go while work is pending."""

import asyncio
import ctypes
import json
import subprocess
import sys
import textwrap
import threading

import tovi
from tovi._buffers import new_status, to_buffer
from tovi.workflow import _WorkflowExports

from agent_support import AgentTestCase, ScriptedModel
from test_agent_lifetimes import GatedModel

DRAFT = {"id": "draft", "target": {"type": "agent_id", "value": "writer"},
         "prompt": "Write about {{ input.topic }}", "output_key": "essay"}
REVIEW = {"id": "review", "target": {"type": "capabilities", "value": ["review"]},
          "prompt": "Review: {{ essay.content }}"}
ESSAY = {"id": "essay", "name": "Essay", "nodes": [
    {"id": "d", "kind": "task", "task_id": "draft"},
    {"id": "r", "kind": "task", "task_id": "review"}],
    "edges": [{"from": "d", "to": "r", "transition": {"type": "on_success"}}]}
GATED = {"id": "gated", "name": "Gated", "nodes": [
    {"id": "d", "kind": "task", "task_id": "draft"},
    {"id": "ask", "kind": "human_gate", "prompt": "Publish it?"},
    {"id": "publish", "kind": "task", "task": {"id": "publish", "target": {"type": "agent_id", "value": "writer"},
                                               "prompt": "Publish, as {{ ask.response }} said"}}],
    "edges": [{"from": "d", "to": "ask", "transition": {"type": "on_success"}},
              {"from": "ask", "to": "publish", "transition": {"type": "condition", "value": "ask.approved"}}]}


class WorkflowTestCase(AgentTestCase):
    def agent(self, name, model, capabilities=None):
        agent = self.llm_agent(model, name=name)
        if capabilities is not None:
            agent.configure_workflow(name, capabilities)
        return agent

    def runtime(self, agents, tasks, workflows, home=None):
        runtime = tovi.ToviWorkflowRuntime(agents, tasks, workflows, str(home or self.workspace))
        self.addCleanup(runtime.close)
        return runtime

    def run_folder(self, run_id):
        return self.workspace / ".kelvorinth" / "workflows" / "runs" / run_id


class SetUpTest(WorkflowTestCase):
    async def test_an_empty_runtime_lists_nothing(self):
        runtime = self.runtime([], [], [])
        self.assertEqual(await runtime.list_workflows_json(), "[]")
        self.assertEqual(await runtime.list_runs_json(), "[]")
        self.assertTrue((self.workspace / ".kelvorinth" / "workflows" / "runs").is_dir())

    async def test_lists_the_workflow_definitions_by_id(self):
        writer = self.agent("writer", ScriptedModel())
        second = dict(ESSAY, id="another", edges=[])
        runtime = self.runtime([writer], [json.dumps(DRAFT), REVIEW], [ESSAY, json.dumps(second)])
        listed = json.loads(await runtime.list_workflows_json())
        self.assertEqual([json.loads(text)["id"] for text in listed], ["another", "essay"])
        essay = json.loads(listed[1])
        self.assertEqual([node["id"] for node in essay["nodes"]], ["d", "r"])
        self.assertEqual(essay["retry_policy"], None)

    async def test_set_up_failures_answer_every_request(self):
        writer = self.agent("writer", ScriptedModel())
        twin = self.agent("writer", ScriptedModel())
        blank = self.agent("Blank", ScriptedModel())
        blank.configure_workflow(" \t\u00a0", [])
        cases = [
            (([writer, twin], [], []), "Initialization error: duplicate workflow agent_id 'writer'."),
            (([writer, writer], [], []), "Initialization error: duplicate workflow agent_id 'writer'."),
            (([blank], [], []), "Initialization error: workflow agent_id cannot be empty."),
            (([], ['{"id":"t","prompt":"p"}'], []),
             "Initialization error: Invalid workflow task JSON: missing field `target` at line 1 column 23"),
            (([], ["not json"], []), "Initialization error: Invalid workflow task JSON: expected ident at line 1 column 2"),
            (([], [DRAFT], ['{"id": "w"}']),
             "Initialization error: Invalid workflow definition JSON: missing field `name` at line 1 column 11"),
            (([writer], [], [ESSAY]), "Initialization error: Workflow 'essay' references unknown task 'draft'."),
        ]
        for (agents, tasks, workflows), message in cases:
            with self.subTest(message=message):
                runtime = self.runtime(agents, tasks, workflows)
                expected = json.dumps({"error": message}, ensure_ascii=False, separators=(",", ":"))
                self.assertEqual(await runtime.list_workflows_json(), expected)
                self.assertEqual(await runtime.start_json({"workflow_id": "essay"}), expected)
                self.assertEqual(runtime.inspect_json_sync("x"), expected)
        # Ids that differ only by a trailing space are different ids.
        spaced = self.agent("Spaced", ScriptedModel())
        spaced.configure_workflow("writer ", [])
        self.assertEqual(await self.runtime([writer, spaced], [], []).list_runs_json(), "[]")

    async def test_constructor_arguments_that_cannot_be_read(self):
        writer = self.agent("writer", ScriptedModel("from the writer"))
        lib = tovi.library()
        new = _WorkflowExports(lib).new
        empty_strings, no_home = b"\x00\x00\x00\x00", b"\x00"

        def construct(agents_bytes, tasks=empty_strings, workflows=empty_strings, home=no_home):
            status = new_status()
            handle = new(*(to_buffer(lib, data) for data in (agents_bytes, tasks, workflows, home)),
                         ctypes.byref(status))
            message = ctypes.string_at(status.error_buf.data, status.error_buf.len).decode() if status.code else ""
            return handle, status.code, message

        def handle_bytes():
            return writer._handle_for_call().to_bytes(8, "big")

        cases = [
            (b"", "agents", "not enough bytes remaining in buffer (0 < 4)"),
            (b"\x00\x00\x00\x02" + handle_bytes() + b"\x00\x00\x00\x00", "agents",
             "not enough bytes remaining in buffer (4 < 8)"),
            (b"\x00\x00\x00\x01" + handle_bytes() + b"\x00\x00\x00\x00", "agents",
             "junk data left in buffer after lifting (count: 4)"),
            (b"\x7f\xff\xff\xff" + handle_bytes(), "agents", "not enough bytes remaining in buffer (0 < 8)"),
        ]
        for agents_bytes, name, reason in cases:
            with self.subTest(reason=reason):
                self.assertEqual(construct(agents_bytes), (0, 2, f"Failed to convert arg '{name}':\n{reason}"))
        good_agents = lambda: b"\x00\x00\x00\x01" + handle_bytes()  # noqa: E731
        self.assertEqual(construct(good_agents(), workflows=b"\x00\x00\x00\x01\x00"),
                         (0, 2, "Failed to convert arg 'workflows_json':\nnot enough bytes remaining in buffer (1 < 4)"))
        self.assertEqual(construct(good_agents(), home=b"\x02"),
                         (0, 2, "Failed to convert arg 'workspace_home':\nunexpected tag byte for Option"))
        # Every reference taken above was given back: the agent still runs, and once closed its
        # worker ends (the test's clean-up waits for its handler to come back).
        self.assertEqual(await writer.run("s", "hi"), "from the writer")
        with self.assertRaises(TypeError):
            tovi.ToviWorkflowRuntime([object()], [], [])
        with self.assertRaises(TypeError):
            tovi.ToviWorkflowRuntime([], [42], [])


class RunTest(WorkflowTestCase):
    async def test_a_run_goes_through_its_task_nodes_on_the_agents(self):
        writer_model = ScriptedModel("Owls are quiet hunters.")
        reviewer_model = ScriptedModel("  Fine essay. ")
        writer = self.agent("writer", writer_model, ["write"])
        reviewer = self.agent("reviewer", reviewer_model, ["review", "edit"])
        runtime = self.runtime([writer, reviewer], [DRAFT, REVIEW], [ESSAY])

        reply = json.loads(await runtime.start_json({"workflow_id": "essay", "input": {"topic": "owls"}}))
        run_id = reply["run_id"]
        self.assertEqual(reply["workflow_id"], "essay")
        self.assertEqual(reply["status"], "completed")
        values = reply["context"]["values"]
        self.assertEqual(values["input"], {"topic": "owls"})
        self.assertEqual(values["essay"], {"agent_id": "writer", "attempt": 1, "content": "Owls are quiet hunters.",
                                           "session_id": f"wf-{run_id}-d-attempt-1"})
        self.assertEqual(values["r"]["content"], "  Fine essay. ")
        self.assertEqual(values["r"]["agent_id"], "reviewer")
        self.assertEqual(reply["events"][0], {"type": "workflow_started", "workflow_id": "essay", "run_id": run_id})
        self.assertEqual(reply["events"][-1], {"type": "workflow_completed", "run_id": run_id, "status": "completed"})

        # Each task ran as an agent run with the rendered prompt, in a session named after the attempt.
        self.assertEqual(writer_model.requests[0][1][-1], {"role": "User", "content": "Write about owls"})
        self.assertEqual(reviewer_model.requests[0][1][-1],
                         {"role": "User", "content": "Review: Owls are quiet hunters."})
        for name, node in (("writer", "d"), ("reviewer", "r")):
            self.assertTrue((self.agent_dir(name) / "sessions" / f"wf-{run_id}-{node}-attempt-1.json").is_file())

        # The run's files.
        folder = self.run_folder(run_id)
        self.assertEqual(sorted(p.name for p in folder.iterdir()),
                         ["events.jsonl", "interventions.json", "state.json", "tasks", "workflow.json"])
        self.assertEqual(sorted(p.name for p in (folder / "tasks").iterdir()), ["d", "r"])
        self.assertEqual(json.loads((folder / "workflow.json").read_text())["id"], "essay")
        events = [json.loads(line) for line in (folder / "events.jsonl").read_text().splitlines()]
        self.assertEqual(events, reply["events"])
        self.assertEqual(json.loads((folder / "interventions.json").read_text()), [])

        inspected = await runtime.inspect_json(run_id)
        self.assertEqual(json.loads(inspected), json.loads((folder / "state.json").read_text()))
        self.assertEqual(json.loads(inspected)["node_states"]["d"]["session_id"], f"wf-{run_id}-d-attempt-1")
        self.assertEqual(await runtime.list_runs_json(), f"[{inspected}]")

        second = json.loads(runtime.start_json_sync('{"workflow_id": "essay", "input": {"topic": "bats"}}'))
        runs = json.loads(await runtime.list_runs_json())
        self.assertEqual([run["run_id"] for run in runs], sorted([run_id, second["run_id"]]))

    async def test_a_task_whose_agent_fails_or_is_missing(self):
        model = ScriptedModel(RuntimeError("model down"), RuntimeError("again"), RuntimeError("and again"))
        writer = self.agent("writer", model)
        runtime = self.runtime([writer], [DRAFT, REVIEW], [ESSAY])
        reply = json.loads(await runtime.start_json({"workflow_id": "essay", "input": {"topic": "x"}}))
        state = json.loads(await runtime.inspect_json(reply["run_id"]))
        self.assertEqual(state["node_states"]["d"]["status"], "failed")
        self.assertTrue(state["node_states"]["d"]["last_error"].startswith("LLM error: "))
        self.assertEqual(state["failed_nodes"], ["d"])

    async def test_requests_that_fail_answer_an_error_object(self):
        runtime = self.runtime([], [], [])
        cases = [
            (runtime.start_json({"workflow_id": "nope"}), "Workflow 'nope' not found."),
            (runtime.start_json("[]"), "Invalid workflow request JSON: invalid length 0, expected struct "
                                       "WorkflowRequest with 2 elements at line 1 column 2"),
            (runtime.inspect_json('a"\n/b'), "Workflow run id 'a\"\n/b' is not a valid run folder name."),
            (runtime.resume_json(".."), "Workflow run id '..' is not a valid run folder name."),
            (runtime.submit_intervention_json("", "i"), "Workflow run id '' is not a valid run folder name."),
        ]
        for call, message in cases:
            reply = await call
            self.assertNotIn("\n", reply)
            self.assertEqual(json.loads(reply), {"error": message})
        missing = json.loads(await runtime.inspect_json("missing"))
        self.assertTrue(missing["error"].startswith("Failed to read workflow file: "), missing)

    async def test_a_start_that_cannot_lock_its_run_leaves_no_run_folder(self):
        runtime = self.runtime([], [], [{"id": "one", "name": "One", "nodes": [
            {"id": "t", "kind": "transform", "transform_id": "identity"}]}])
        runs = self.workspace / ".kelvorinth" / "workflows" / "runs"
        (runs / ".run-locks").mkdir(parents=True)
        reply = json.loads(await runtime.start_json({"workflow_id": "one"}))
        self.assertRegex(reply.get("error", ""), r"^Cannot lock the drive of run 'wf-\d+': .*\(os error 21\)$")
        self.assertEqual(sorted(entry.name for entry in runs.iterdir()), [".run-locks"])
        self.assertEqual(json.loads(await runtime.list_runs_json()), [])
        # With the lock file back in place, the next start runs and keeps its folder.
        (runs / ".run-locks").rmdir()
        done = json.loads(await runtime.start_json({"workflow_id": "one"}))
        self.assertEqual(done["status"], "completed", done)
        self.assertTrue((runs / done["run_id"] / "state.json").is_file())

    async def test_a_human_gate_is_answered_and_the_run_resumed(self):
        model = ScriptedModel("A draft.", "Published.")
        writer = self.agent("writer", model)
        runtime = self.runtime([writer], [DRAFT], [GATED])

        paused = json.loads(await runtime.start_json({"workflow_id": "gated", "input": {"topic": "owls"}}))
        run_id = paused["run_id"]
        self.assertEqual(paused["status"], "paused")
        self.assertEqual(paused["events"][-1], {"type": "workflow_paused", "run_id": run_id,
                                                "reason": "Human intervention required"})
        state = json.loads(await runtime.inspect_json(run_id))
        [asked] = state["pending_interventions"]
        self.assertEqual((asked["node_id"], asked["prompt"], asked["status"]), ("ask", "Publish it?", "pending"))
        self.assertEqual(json.loads((self.run_folder(run_id) / "interventions.json").read_text()), [asked])

        not_found = json.loads(await runtime.submit_intervention_json(run_id, "other", "yes"))
        self.assertEqual(not_found, {"error": f"Intervention 'other' not found for run '{run_id}'."})
        answered = json.loads(await runtime.submit_intervention_json(run_id, asked["id"], "yes, go"))
        self.assertEqual(answered["status"], "paused")
        [entry] = answered["pending_interventions"]
        self.assertEqual((entry["status"], entry["response"]), ("resolved", "yes, go"))
        self.assertEqual(json.loads((self.run_folder(run_id) / "state.json").read_text()), answered)
        self.assertEqual(len(model.requests), 1)  # answering does not drive the run

        resumed = json.loads(await runtime.resume_json(run_id))
        self.assertEqual(resumed["status"], "completed")
        self.assertEqual(resumed["events"][0],
                         {"type": "intervention_resolved", "intervention_id": asked["id"], "node_id": "ask"})
        self.assertEqual(resumed["context"]["values"]["ask"], {"approved": True, "response": "yes, go"})
        self.assertEqual(resumed["context"]["values"]["publish"]["content"], "Published.")
        self.assertEqual(model.requests[1][1][-1], {"role": "User", "content": "Publish, as yes, go said"})
        self.assertEqual(json.loads(await runtime.inspect_json(run_id))["pending_interventions"], [])
        again = json.loads(runtime.submit_intervention_json_sync(run_id, asked["id"]))
        self.assertEqual(again, {"error": f"Intervention '{asked['id']}' not found for run '{run_id}'."})

    async def test_an_answer_without_a_response_and_a_response_that_cannot_be_read(self):
        writer = self.agent("writer", ScriptedModel("A draft."))
        runtime = self.runtime([writer], [DRAFT], [GATED])
        run_id = json.loads(await runtime.start_json({"workflow_id": "gated"}))["run_id"]
        asked = json.loads(await runtime.inspect_json(run_id))["pending_interventions"][0]
        answered = json.loads(await runtime.submit_intervention_json(run_id, asked["id"]))
        self.assertEqual(answered["pending_interventions"][0]["response"], None)
        with self.assertRaisesRegex(tovi.ToviError, "Failed to convert arg 'response':\nunexpected tag byte"):
            lib = runtime._lib
            future = runtime._call("submit_intervention_json", run_id.encode(), asked["id"].encode(), b"\x02")
            await tovi._pending.await_pending(lib, future)
        resumed = json.loads(await runtime.resume_json(run_id))
        self.assertEqual(resumed["status"], "completed")
        self.assertEqual(resumed["context"]["values"]["ask"], {"approved": False, "response": ""})
        self.assertNotIn("publish", resumed["context"]["values"])


class IdentityAndLifetimeTest(WorkflowTestCase):
    async def test_configure_workflow_reaches_only_runtimes_created_after_it(self):
        model = ScriptedModel(default="reviewed")
        agent = self.agent("Helper", model)
        early = self.runtime([agent], [DRAFT, REVIEW], [ESSAY, dict(GATED, id="only-review", nodes=[
            {"id": "r", "kind": "task", "task_id": "review"}], edges=[])])
        self.assertEqual(len(json.loads(await early.list_workflows_json())), 2)  # set-up is over
        agent.configure_workflow("writer", ["review"])
        later = self.runtime([agent], [DRAFT, REVIEW], [ESSAY])

        done = json.loads(await later.start_json({"workflow_id": "essay"}))
        self.assertEqual(done["status"], "completed")
        self.assertEqual(done["context"]["values"]["r"]["agent_id"], "writer")

        missed = json.loads(await early.start_json({"workflow_id": "only-review"}))
        state = json.loads(await early.inspect_json(missed["run_id"]))
        self.assertEqual(state["node_states"]["r"]["last_error"], "No agent matched workflow capabilities: review")
        self.assertEqual(len(model.requests), 2)

    async def test_closing_the_runtime_and_its_agents_while_a_start_is_pending(self):
        model = GatedModel()
        writer = tovi.ToviAgent.with_llm("writer", "p", "m", 5, str(self.workspace), model)
        runtime = tovi.ToviWorkflowRuntime([writer], [DRAFT], [dict(ESSAY, nodes=ESSAY["nodes"][:1], edges=[])],
                                           str(self.workspace))
        writer.close()  # the runtime keeps the agent alive
        started = asyncio.ensure_future(runtime.start_json({"workflow_id": "essay"}))
        await asyncio.to_thread(model.entered.wait, 30)
        runtime.close()
        model.proceed.set()
        reply = json.loads(await started)
        self.assertEqual(reply["status"], "completed")
        self.assertEqual(reply["context"]["values"]["essay"]["content"], "finished anyway")

    async def test_a_start_whose_call_is_dropped_is_still_carried_out(self):
        model = GatedModel()
        writer = self.agent("writer", model)
        runtime = self.runtime([writer], [DRAFT], [dict(ESSAY, nodes=ESSAY["nodes"][:1], edges=[])])
        started = asyncio.ensure_future(runtime.start_json({"workflow_id": "essay"}))
        listed = asyncio.ensure_future(runtime.list_runs_json())
        await asyncio.to_thread(model.entered.wait, 30)
        started.cancel()  # frees the pending call: the reply will be dropped
        with self.assertRaises(asyncio.CancelledError):
            await started
        model.proceed.set()
        # Listing never waits behind the drive: it shows the run as last saved, if at all.
        self.assertLessEqual(len(json.loads(await listed)), 1)
        for _ in range(3000):
            runs = json.loads(await runtime.list_runs_json())
            if [run["status"] for run in runs] == ["completed"]:
                break
            await asyncio.sleep(0.01)
        self.assertEqual([run["status"] for run in runs], ["completed"])  # carried out to its end

    async def test_many_calls_from_many_threads(self):
        writer = self.agent("writer", ScriptedModel(default="ok"))
        runtime = self.runtime([writer], [DRAFT], [dict(ESSAY, nodes=ESSAY["nodes"][:1], edges=[])])
        failures = []

        def blocking(thread):
            for n in range(5):
                reply = json.loads(runtime.start_json_sync({"workflow_id": "essay", "input": {"n": n}}))
                if reply.get("status") != "completed":
                    failures.append(reply)

        threads = [threading.Thread(target=blocking, args=(t,)) for t in range(3)]
        for thread in threads:
            thread.start()
        replies = await asyncio.gather(*(runtime.list_workflows_json() for _ in range(20)))
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])
        self.assertEqual(len(set(replies)), 1)
        self.assertEqual(len(json.loads(await runtime.list_runs_json())), 15)

    def test_the_interpreter_may_exit_while_workflow_workers_are_busy(self):
        script = textwrap.dedent("""
            import sys, threading, time
            import tovi

            class Model(tovi.ToviLlmHandler):
                def complete(self, model, messages, tools):
                    return "ok"

            workspace = sys.argv[1]
            task = {"id": "t", "target": {"type": "agent_id", "value": "a"}, "prompt": "go"}
            flow = {"id": "w", "name": "W", "nodes": [{"id": "n", "kind": "task", "task_id": "t"}]}
            agent = tovi.ToviAgent.with_llm("a", "p", "m", 5, workspace, Model())
            runtimes = [tovi.ToviWorkflowRuntime([agent], [task], [flow], workspace) for _ in range(3)]

            def work(runtime):
                for n in range(100000):
                    runtime.start_json_sync('{"workflow_id": "w"}')
                    runtime.list_workflows_json_sync()

            for runtime in runtimes:
                threading.Thread(target=work, args=(runtime,), daemon=True).start()
            time.sleep(0.3)
            print("leaving")
        """)
        done = subprocess.run([sys.executable, "-c", script, str(self.workspace)], capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip(), "leaving")
