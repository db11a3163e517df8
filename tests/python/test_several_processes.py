"""Several processes on one workspace, as the worker processes of a web server would be: turns on
one session taken by several processes at once keep every message and every memory line, and two
processes (or two runtimes of one process) resuming one answered run run each node once and both
answer the final status. Each child is a fresh interpreter that loads the package."""

import asyncio
import json
import os
import subprocess
import sys
import textwrap

import tovi

from agent_support import ScriptedModel, response
from test_workflow_runtime import WorkflowTestCase

# What every child runs first: a model that pauses in each call, as a real one would, so that the
# processes' turns overlap where nothing keeps them apart.
CHILD_PRELUDE = textwrap.dedent("""\
    import json, sys, time
    import tovi

    class Model(tovi.ToviLlmHandler):
        def complete(self, model, messages_json, tools_json):
            time.sleep(0.002)
            asked = json.loads(messages_json)[-1]["content"]
            return json.dumps({"content": "answer to " + asked, "tool_calls": [], "model": "m"})

    def wait_for_go():
        print("ready", flush=True)
        sys.stdin.readline()
    """)

TURNS_CHILD = CHILD_PRELUDE + textwrap.dedent("""\
    workspace, label, turns = sys.argv[1], sys.argv[2], int(sys.argv[3])
    agent = tovi.ToviAgent.create("Shared", "You help.", "test-model", 4, workspace, llm=Model())
    wait_for_go()
    for t in range(turns):
        agent.run_sync("s", f"I like p{label}x{t}")
    agent.close()
    print("done", flush=True)
    """)

RESUME_CHILD = CHILD_PRELUDE + textwrap.dedent("""\
    workspace, run_id, tasks, workflows = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), json.loads(sys.argv[4])
    agent = tovi.ToviAgent.create("writer", "You help.", "test-model", 4, workspace, llm=Model())
    runtime = tovi.ToviWorkflowRuntime([agent], tasks, workflows, workspace)
    wait_for_go()
    print(runtime.resume_json_sync(run_id), flush=True)
    runtime.close()
    agent.close()
    """)

TASKS = 10
WORK = {"id": "work", "target": {"type": "agent_id", "value": "writer"}, "prompt": "Step {{ input.topic }}"}
CHAIN = {"id": "chain", "name": "Chain",
         "nodes": [{"id": "ask", "kind": "human_gate", "prompt": "Go on?"}] +
                  [{"id": f"t{i}", "kind": "task", "task_id": "work"} for i in range(1, TASKS + 1)],
         "edges": [{"from": "ask", "to": "t1", "transition": {"type": "always"}}] +
                  [{"from": f"t{i}", "to": f"t{i + 1}", "transition": {"type": "always"}} for i in range(1, TASKS)]}


def run_children(script, argument_lists):
    """Starts one child per argument list, lets them all go at once when every one is ready, and
    gives their outputs (the lines after "ready"), each child having ended well."""
    children = [subprocess.Popen([sys.executable, "-c", script, *arguments], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=os.environ.copy())
                for arguments in argument_lists]
    try:
        for child in children:
            line = child.stdout.readline()
            if line != "ready\n":
                raise AssertionError(f"child not ready: {line!r} {child.stderr.read()}")
        for child in children:
            child.stdin.write("go\n")
            child.stdin.flush()
        outputs = []
        for child in children:
            out, err = child.communicate(timeout=300)
            if child.returncode != 0:
                raise AssertionError(f"child failed ({child.returncode}): {err}")
            outputs.append(out)
        return outputs
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()


class SeveralProcessesTest(WorkflowTestCase):
    def test_turns_of_several_processes_on_one_session_keep_every_message_and_memory_line(self):
        processes, turns = 3, 30
        outputs = run_children(TURNS_CHILD, [[str(self.workspace), str(p), str(turns)] for p in range(processes)])
        self.assertEqual(outputs, ["done\n"] * processes)

        folder = self.agent_dir("shared")
        history = json.loads((folder / "sessions" / "s.json").read_text())
        asked = [m["payload"]["content"] for m in history if m["sender"] == "user"]
        expected = {f"I like p{p}x{t}" for p in range(processes) for t in range(turns)}
        self.assertEqual(len(asked), processes * turns)
        self.assertEqual(set(asked), expected)
        self.assertEqual([m["sender"] for m in history].count("system"), 1)
        # Each question is answered right after it, in the file's order.
        exchanges = [(history[i]["payload"]["content"], history[i + 1]["payload"]["content"])
                     for i in range(len(history)) if history[i]["sender"] == "user"]
        self.assertEqual([answer for question, answer in exchanges],
                         ["answer to " + question for question, answer in exchanges])
        # Every fact reached the structured memory; the sliding window holds the last ten exchanges.
        facts = json.loads((folder / "memory" / "structured" / "s.json").read_text())
        self.assertEqual({item["content"] for item in facts.values()}, {text[len("I like "):] for text in expected})
        window = [json.loads(line) for line in
                  (folder / "memory" / "sliding_window" / "s.jsonl").read_text().splitlines()]
        self.assertEqual([message["content"] for message in window],
                         [text for exchange in exchanges[-10:] for text in exchange])

    async def test_two_processes_resuming_one_answered_run_run_each_node_once(self):
        run_id = await self.answered_run()
        arguments = [str(self.workspace), run_id, json.dumps([WORK]), json.dumps([CHAIN])]
        outputs = await asyncio.to_thread(run_children, RESUME_CHILD, [arguments, arguments])
        self.assert_driven_once(run_id, [json.loads(out) for out in outputs])

    async def test_two_runtimes_of_one_process_resuming_one_answered_run_run_each_node_once(self):
        run_id = await self.answered_run()
        runtimes = [self.runtime([self.agent("writer", ScriptedModel(default=response("done")))], [WORK], [CHAIN])
                    for _ in range(2)]
        replies = await asyncio.gather(*(runtime.resume_json(run_id) for runtime in runtimes))
        self.assert_driven_once(run_id, [json.loads(reply) for reply in replies])

    async def answered_run(self):
        """A run of CHAIN paused at its gate, the gate answered; the runtime that made it is closed."""
        runtime = tovi.ToviWorkflowRuntime([self.agent("writer", ScriptedModel())], [WORK], [CHAIN],
                                           str(self.workspace))
        try:
            run = json.loads(await runtime.start_json({"workflow_id": "chain", "input": {"topic": "x"}}))
            self.assertEqual(run["status"], "paused")
            question = json.loads(await runtime.inspect_json(run["run_id"]))["pending_interventions"][0]["id"]
            answered = json.loads(await runtime.submit_intervention_json(run["run_id"], question, "yes"))
            self.assertEqual(answered["status"], "paused")
        finally:
            runtime.close()
        return run["run_id"]

    def assert_driven_once(self, run_id, replies):
        events = [json.loads(line) for line in (self.run_folder(run_id) / "events.jsonl").read_text().splitlines()]
        started = sorted(e["node_id"] for e in events if e["type"] == "node_started")
        self.assertEqual(started, sorted(["ask"] + [f"t{i}" for i in range(1, TASKS + 1)]))
        self.assertEqual([reply.get("status") for reply in replies], ["completed", "completed"], replies)
        # One drive did the work; the other found the run completed and did nothing.
        self.assertEqual(sorted(len(reply["events"]) > 0 for reply in replies), [False, True])
