"""What the library opens it closes: after turns on several sessions and a workflow run, the
process holds no descriptor of a file below the workspace, neither while the objects are kept (no
turn or drive holds a lock) nor once every object is freed. Run in a process of its own, so that
nothing else of the tests' is open there."""

import json
import subprocess
import sys
import textwrap
import unittest

from agent_support import AgentTestCase

SCRIPT = textwrap.dedent("""
    import gc, json, os, sys, time
    import tovi

    workspace = os.path.realpath(sys.argv[1])

    class Model(tovi.ToviLlmHandler):
        def complete(self, model, messages_json, tools_json):
            return "ok"

    def below_workspace():
        found = []
        for fd in os.listdir("/proc/self/fd"):
            try:
                target = os.readlink(f"/proc/self/fd/{fd}")
            except OSError:
                continue
            if target.startswith(workspace + os.sep):
                found.append(target)
        return found

    task = {"id": "t", "target": {"type": "agent_id", "value": "a"}, "prompt": "go"}
    flow = {"id": "w", "name": "W", "nodes": [
        {"id": "n", "kind": "task", "task_id": "t"},
        {"id": "ask", "kind": "human_gate", "prompt": "Go on?"},
        {"id": "m", "kind": "task", "task_id": "t"}],
        "edges": [{"from": "n", "to": "ask", "transition": {"type": "on_success"}},
                  {"from": "ask", "to": "m", "transition": {"type": "on_success"}}]}
    a = tovi.ToviAgent.with_llm("a", "p", "m", 5, workspace, Model())
    b = tovi.ToviAgent.with_llm("a", "p", "m", 5, workspace, Model())
    for session in ("s1", "s2", "s3"):
        a.run_sync(session, "hello")
        b.run_sync(session, "hello again")
    runtime = tovi.ToviWorkflowRuntime([a], [task], [flow], workspace)
    paused = json.loads(runtime.start_json_sync(json.dumps({"workflow_id": "w"})))
    [asked] = json.loads(runtime.inspect_json_sync(paused["run_id"]))["pending_interventions"]
    runtime.submit_intervention_json_sync(paused["run_id"], asked["id"], "yes")
    resumed = json.loads(runtime.resume_json_sync(paused["run_id"]))
    kept = below_workspace()
    for obj in (runtime, a, b):
        obj.close()
    gc.collect()
    time.sleep(0.2)  # the workers end once their queues close
    print(json.dumps({"status": resumed["status"], "kept": kept, "freed": below_workspace()}))
""")


class OpenFilesTest(AgentTestCase):
    def test_no_descriptor_below_the_workspace_stays_open(self):
        done = subprocess.run([sys.executable, "-c", SCRIPT, str(self.workspace)], capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        outcome = json.loads(done.stdout)
        self.assertEqual(outcome["status"], "completed", outcome)
        self.assertEqual(outcome["kept"], [])
        self.assertEqual(outcome["freed"], [])


if __name__ == "__main__":
    unittest.main()
