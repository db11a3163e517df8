"""Several processes on one workspace, as the worker processes of a web server would be: turns on
one session taken by several processes at once keep every message and every memory line. Each
child is a fresh interpreter that loads the package."""

import json
import os
import subprocess
import sys
import textwrap

from agent_support import AgentTestCase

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


class SeveralProcessesTest(AgentTestCase):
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
