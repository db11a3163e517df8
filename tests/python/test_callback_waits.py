"""Host callbacks that ask for work which would wait for them: each such call ends at once with an
error text and the outer turn or drive completes, listing and inspecting from a task's callback are
answered, a run given up by an asyncio timeout is no longer waited for, and a turn never runs
without its session lock nor loses its messages to a lock file removed under it. Every scenario
that could hang runs in a child interpreter under a time bound."""

import json
import os
import subprocess
import sys
import textwrap

from agent_support import ScriptedModel, response
from test_several_processes import run_children
from test_workflow_runtime import WorkflowTestCase

CHILD_PRELUDE = textwrap.dedent("""\
    import json, os, sys, time
    import tovi

    def reply(content):
        return json.dumps({"content": content, "tool_calls": [], "model": "m"})

    class Answering(tovi.ToviLlmHandler):
        def complete(self, model, messages_json, tools_json):
            return reply("inner answer")

    # Answers `answer` after calling `before` (which may run other calls) in each model call.
    class AnsweringAfter(tovi.ToviLlmHandler):
        def __init__(self, answer, before=lambda: None):
            self.answer, self.before = answer, before

        def complete(self, model, messages_json, tools_json):
            self.before()
            return reply(self.answer)
    """)

# A turn of agent "Shared" on "s1" whose callback of the given kind runs a turn of ANOTHER agent
# object of the same name on the session spelled `spelling`; prints both answers.
NESTED_TURNS_CHILD = CHILD_PRELUDE + textwrap.dedent("""\
    workspace = sys.argv[1]
    results = {}
    for kind in ("model", "tool", "step", "loop", "memory"):
        for spelling in ("s1", "S1!"):
            home = os.path.join(workspace, kind + "-" + spelling.replace("!", "x"))
            inner = tovi.ToviAgent.create("Shared", "p", "m", 4, home, llm=Answering())
            seen = []

            def nest():
                seen.append(inner.run_sync(spelling, "inner question"))

            class Model(tovi.ToviLlmHandler):
                def complete(self, model, messages_json, tools_json):
                    messages = json.loads(messages_json)
                    if kind == "model":
                        nest()
                    if kind == "tool" and messages[-1]["role"] == "User":
                        call = {"id": "c1", "function": {"name": "nest", "arguments": {}}}
                        return json.dumps({"content": "", "tool_calls": [json.dumps(call)], "model": "m"})
                    return reply("outer answer")

            class Tools(tovi.ToviToolHandler):
                def execute(self, tool_name, arguments_json, agent_dir, workspace_dir, sessions_dir):
                    nest()
                    return "nested"

            class Memory(tovi.ToviMemoryHandler):
                def record(self, memory_name, key, user_message, assistant_reply):
                    nest()

                def recall(self, memory_name, key, query, limit):
                    return []

            class Loop(tovi.ToviAgentLoopHandler):
                def run(self, request_json):
                    nest()
                    return "outer answer"

            extra = {}
            if kind == "tool":
                extra = {"tools": [tovi.ToviToolSpec("nest", "Nests a turn.", "{}")], "tool_handler": Tools()}
            if kind == "memory":
                extra = {"memories": ["host"], "memory_handler": Memory()}
            outer = tovi.ToviAgent.create("Shared", "p", "m", 4, home, llm=Model(), **extra)
            if kind == "loop":
                outer.set_agent_loop_handler(Loop())
            if kind == "step":
                steps = []

                def on_step(step):
                    if not steps:
                        nest()
                    steps.append(step)

                answer = outer.run_with_events_sync("s1", "outer question", on_step).content
            else:
                answer = outer.run_sync("s1", "outer question")
            results[kind + " " + spelling] = {"outer": answer, "inner": seen, "home": home}
            outer.close()
            inner.close()
    print(json.dumps(results), flush=True)
    """)

# A task node whose model, during the drive, asks the runtime driving it (and, when `second` is
# given, a second runtime on the same workspace) for the run; prints what each call answered and
# the drive's own reply.
TASK_CALLBACK_CHILD = CHILD_PRELUDE + textwrap.dedent("""\
    workspace, second = sys.argv[1], sys.argv[2] == "second"
    task = {"id": "work", "target": {"type": "agent_id", "value": "writer"}, "prompt": "Do it"}
    flow = {"id": "one", "name": "One", "nodes": [{"id": "t", "kind": "task", "task_id": "work"}]}
    held = {}
    seen = {}

    class Model(tovi.ToviLlmHandler):
        def complete(self, model, messages_json, tools_json):
            if seen:
                return reply("done")
            runtime = held["runtime"]
            listed = json.loads(runtime.list_runs_json_sync())
            run_id = listed[0]["run_id"]
            seen["listed"] = [[run["run_id"], run["status"]] for run in listed]
            seen["inspected"] = json.loads(runtime.inspect_json_sync(run_id))["status"]
            seen["workflows"] = [json.loads(text)["id"] for text in json.loads(runtime.list_workflows_json_sync())]
            seen["start"] = json.loads(runtime.start_json_sync({"workflow_id": "one"}))
            if second:
                other = held["other"]
                seen["resume"] = json.loads(other.resume_json_sync(run_id))
                seen["submit"] = json.loads(other.submit_intervention_json_sync(run_id, "no-such-question", "yes"))
            return reply("done")

    agent = tovi.ToviAgent.create("writer", "p", "m", 4, workspace, llm=Model())
    held["runtime"] = tovi.ToviWorkflowRuntime([agent], [task], [flow], workspace)
    held["other"] = tovi.ToviWorkflowRuntime([], [task], [flow], workspace)
    drive = json.loads(held["runtime"].start_json_sync({"workflow_id": "one"}))
    seen["drive"] = [drive["status"], drive["run_id"]]
    print(json.dumps(seen), flush=True)
    """)

# Turns on session "s" of agent "Shared"; the model of the process labelled "0" removes the
# session lock file in every third call, as another process's tidy-up would. Prints every
# (question, answer) pair.
REMOVING_CHILD = CHILD_PRELUDE + textwrap.dedent("""\
    workspace, label, turns = sys.argv[1], sys.argv[2], int(sys.argv[3])
    lock_file = os.path.join(workspace, ".kelvorinth", "agents", "shared", "sessions", ".session-locks")
    calls = []

    class Model(tovi.ToviLlmHandler):
        def complete(self, model, messages_json, tools_json):
            calls.append(1)
            if label == "0" and len(calls) % 3 == 0:
                try:
                    os.remove(lock_file)
                except FileNotFoundError:
                    pass
            time.sleep(0.002)
            return reply("answer to " + json.loads(messages_json)[-1]["content"])

    agent = tovi.ToviAgent.create("Shared", "p", "m", 4, workspace, llm=Model())
    print("ready", flush=True)  # run_children lets every child go at once
    sys.stdin.readline()
    pairs = []
    for t in range(turns):
        question = f"q{label}x{t}"
        pairs.append([question, agent.run_sync("s", question)])
    agent.close()
    print(json.dumps(pairs), flush=True)
    """)


# One turn of agent "Shared" on "s1" whose host memory store's record() removes the session lock
# file (a tidy-up) and, meanwhile, waits for a turn on "s1" by another process; prints both answers.
SLOW_RECORD_CHILD = CHILD_PRELUDE + textwrap.dedent("""\
    import subprocess
    workspace, other = sys.argv[1], sys.argv[2]
    lock_file = os.path.join(workspace, ".kelvorinth", "agents", "shared", "sessions", ".session-locks")
    others = []

    class SlowMemory(tovi.ToviMemoryHandler):
        def record(self, memory_name, key, user_message, assistant_reply):
            os.remove(lock_file)
            done = subprocess.run([sys.executable, "-c", other, workspace], capture_output=True, text=True,
                                  timeout=60)
            others.append(done.stdout.strip() or done.stderr)

        def recall(self, memory_name, key, query, limit):
            return []

    class Model(tovi.ToviLlmHandler):
        def complete(self, model, messages_json, tools_json):
            return reply("outer answer")

    with tovi.ToviAgent.create("Shared", "p", "m", 4, workspace, llm=Model(), memories=["slow"],
                               memory_handler=SlowMemory()) as agent:
        answer = agent.run_sync("s1", "outer question")
    print(json.dumps([answer, others]))
    """)

# The other process's turn on "s1" (a new agent object of the same name); prints its answer.
OTHER_TURN_CHILD = CHILD_PRELUDE + textwrap.dedent("""\
    with tovi.ToviAgent.with_llm("Shared", "p", "m", 4, sys.argv[1], Answering()) as agent:
        print(agent.run_sync("s1", "inner question"))
    """)


# Agent objects A1 and A of one name: A1's turn on "s1" holds its lock; its model callback has a
# host thread ask A for a turn on "s1" (which waits for that lock on A's worker), then itself asks A
# for a turn on "s2" (which would queue behind it). Prints the three answers.
QUEUED_BEHIND_CHILD = CHILD_PRELUDE + textwrap.dedent("""\
    import threading
    workspace = sys.argv[1]
    other = tovi.ToviAgent.with_llm("Shared", "p", "m", 4, workspace, Answering())
    seen = {}

    class Outer(tovi.ToviLlmHandler):
        def complete(self, model, messages_json, tools_json):
            if "queued" not in seen:
                def host():
                    seen["waiting"] = other.run_sync("s1", "from a host thread")
                seen["thread"] = threading.Thread(target=host)
                seen["thread"].start()
                time.sleep(0.1)  # lets A's worker come to wait for the lock
                seen["queued"] = other.run_sync("s2", "from the callback")
            return reply("outer answer")

    with tovi.ToviAgent.with_llm("Shared", "p", "m", 4, workspace, Outer()) as outer:
        answer = outer.run_sync("s1", "outer question")
    seen.pop("thread").join()
    other.close()
    print(json.dumps([answer, seen["queued"], seen["waiting"]]))
    """)

# Agents A and B, each started from a host thread, whose model callbacks each run a turn on the
# other once both are inside their callbacks. Prints both outer answers and both inner ones.
CROSSED_CHILD = CHILD_PRELUDE + textwrap.dedent("""\
    import threading
    workspace = sys.argv[1]
    both_inside = threading.Barrier(2, timeout=30)
    agents, inner, outer = {}, {}, {}

    class Crossing(tovi.ToviLlmHandler):
        def __init__(self, me, peer):
            self.me, self.peer = me, peer

        def complete(self, model, messages_json, tools_json):
            if self.me not in inner:
                inner[self.me] = "..."
                both_inside.wait()
                inner[self.me] = agents[self.peer].run_sync("from-" + self.me, "inner")
            return reply("from " + self.me)

    for me, peer in (("A", "B"), ("B", "A")):
        agents[me] = tovi.ToviAgent.with_llm(me, "p", "m", 4, workspace, Crossing(me, peer))

    def host(me):
        outer[me] = agents[me].run_sync("s", "outer")
    threads = [threading.Thread(target=host, args=(me,)) for me in agents]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for agent in agents.values():
        agent.close()
    print(json.dumps([outer, inner]))
    """)


# Z's turn on "s0" has a model callback that runs a turn of A, whose model callback sends B a run
# through the package and gives it up with an asyncio timeout, B being busy with a run from a host
# thread (the request is then queued) or idle (under way). A's turn ends; Z's callback goes on,
# holding "s0" and waiting for nothing, until the turn below is answered or half a second has
# passed. In B's model call number `turn_in` (1: B's own run when busy; else A's given-up request) a
# second agent object of Z's name runs a turn on "s0". Prints every answer of each case.
GIVEN_UP_CHILD = CHILD_PRELUDE + textwrap.dedent("""\
    import asyncio, threading
    workspace = sys.argv[1]

    def one_case(home, b_busy, turn_in):
        a_done, b_called, turn_done = threading.Event(), threading.Event(), threading.Event()
        seen, b_calls = {}, []

        def in_b():
            b_calls.append(1)
            if len(b_calls) == 1:
                b_called.set()
            if len(b_calls) in (1, turn_in):
                a_done.wait(30)
            if len(b_calls) == turn_in:
                seen["turn"] = agents["Z2"].run_sync("s0", "from B's callback")
                turn_done.set()

        async def give_up_a_run_of_b():
            call = asyncio.ensure_future(agents["B"].run("given-up", "never mind"))
            while not b_busy and not b_called.is_set():  # B takes it up before it is given up
                await asyncio.sleep(0.01)
            try:
                seen["given up"] = await asyncio.wait_for(call, 0.3)
            except TimeoutError:
                seen["given up"] = "timed out"

        def in_a():
            asyncio.run(give_up_a_run_of_b())

        def in_z():
            seen["A"] = agents["A"].run_sync("a", "run A")
            a_done.set()
            turn_done.wait(0.5)  # holds "s0", waits for no work

        agents = {"A": tovi.ToviAgent.with_llm("A", "p", "m", 4, home, AnsweringAfter("from A", in_a)),
                  "B": tovi.ToviAgent.with_llm("B", "p", "m", 4, home, AnsweringAfter("from B", in_b)),
                  "Z": tovi.ToviAgent.with_llm("Z", "p", "m", 4, home, AnsweringAfter("from Z", in_z)),
                  "Z2": tovi.ToviAgent.with_llm("Z", "p", "m", 4, home, AnsweringAfter("from Z2"))}
        busy = threading.Thread(target=lambda: seen.update(B=agents["B"].run_sync("b", "keep B busy")))
        if b_busy:
            busy.start()
            b_called.wait(30)
        seen["Z"] = agents["Z"].run_sync("s0", "outer question")
        turn_done.wait(60)
        if b_busy:
            busy.join()
        seen["after"] = agents["B"].run_sync("b", "after")  # B serves in order: the given-up run is done
        for agent in agents.values():
            agent.close()
        return seen

    results = {}
    for b_busy, turn_in in ((True, 1), (True, 2), (False, 1)):
        case = ("busy" if b_busy else "idle") + " " + str(turn_in)
        results[case] = one_case(os.path.join(workspace, case.replace(" ", "-")), b_busy, turn_in)
    print(json.dumps(results), flush=True)
    """)


# The same with a workflow runtime in B's place: R drives a run from a host thread, its task's model
# call waiting until A's turn has ended; A's model callback gives up, with an asyncio timeout, a start
# of a gated workflow on R (queued behind the drive). The drive's model callback then runs a turn on
# "s0" through a second object of Z's name, which waits for Z's turn and is answered; R then takes up
# the given-up start, which pauses at its gate.
GIVEN_UP_RUNTIME_CHILD = CHILD_PRELUDE + textwrap.dedent("""\
    import asyncio, threading
    home = sys.argv[1]
    a_done, drive_called, turn_done = threading.Event(), threading.Event(), threading.Event()
    seen, held = {}, {}

    def in_drive():
        drive_called.set()
        a_done.wait(30)
        seen["turn"] = held["Z2"].run_sync("s0", "from the drive's callback")
        turn_done.set()

    async def give_up_a_start():
        try:
            seen["given up"] = await asyncio.wait_for(held["R"].start_json({"workflow_id": "gate"}), 0.3)
        except TimeoutError:
            seen["given up"] = "timed out"

    def in_z():
        seen["A"] = held["A"].run_sync("a", "run A")
        a_done.set()
        turn_done.wait(0.5)  # holds "s0", waits for no work

    task = {"id": "work", "target": {"type": "agent_id", "value": "writer"}, "prompt": "Do it"}
    flows = [{"id": "one", "name": "One", "nodes": [{"id": "t", "kind": "task", "task_id": "work"}]},
             {"id": "gate", "name": "Gate", "nodes": [{"id": "ask", "kind": "human_gate", "prompt": "go?"}]}]
    writer = tovi.ToviAgent.with_llm("writer", "p", "m", 4, home, AnsweringAfter("done", in_drive))
    held["R"] = tovi.ToviWorkflowRuntime([writer], [task], flows, home)
    held["A"] = tovi.ToviAgent.with_llm("A", "p", "m", 4, home,
                                        AnsweringAfter("from A", lambda: asyncio.run(give_up_a_start())))
    held["Z"] = tovi.ToviAgent.with_llm("Z", "p", "m", 4, home, AnsweringAfter("from Z", in_z))
    held["Z2"] = tovi.ToviAgent.with_llm("Z", "p", "m", 4, home, AnsweringAfter("from Z2"))
    drive = threading.Thread(target=lambda: seen.update(
        drive=json.loads(held["R"].start_json_sync({"workflow_id": "one"}))["status"]))
    drive.start()
    drive_called.wait(30)
    seen["Z"] = held["Z"].run_sync("s0", "outer question")
    turn_done.wait(60)
    drive.join()
    held["R"].resume_json_sync("wf-none")  # served after the given-up start, as R serves in order
    seen["runs"] = sorted(run["status"] for run in json.loads(held["R"].list_runs_json_sync()))
    print(json.dumps(seen), flush=True)
    """)


def run_child(script, *arguments, timeout=120):
    """The JSON value a child interpreter prints last; a child that does not end in time (a call
    that waits for ever) or ends with an error fails the test."""
    try:
        done = subprocess.run([sys.executable, "-c", script, *arguments], capture_output=True, text=True,
                              timeout=timeout, env=os.environ.copy())
    except subprocess.TimeoutExpired:
        raise AssertionError("the child did not end in time: a call in a host callback waits for ever") from None
    if done.returncode != 0:
        raise AssertionError(f"child failed ({done.returncode}): {done.stderr}")
    return json.loads(done.stdout.splitlines()[-1])


def session_texts(path):
    history = json.loads(path.read_text()) if path.exists() else []
    return [message["payload"].get("content") for message in history]


class NestedTurnTest(WorkflowTestCase):
    def test_a_callback_running_a_turn_on_its_own_session_through_another_agent_gets_an_error(self):
        results = run_child(NESTED_TURNS_CHILD, str(self.workspace))
        self.assertEqual(len(results), 10)
        for case, result in results.items():
            with self.subTest(case):
                self.assertEqual(result["outer"], "outer answer")
                self.assertEqual(len(result["inner"]), 1)
                inner = result["inner"][0]
                self.assertNotEqual(inner, "inner answer")
                self.assertIn("s1.json", inner)
                # The inner turn wrote nothing; the outer turn's exchange is in the file.
                texts = session_texts(
                    self.workspace.joinpath(result["home"], ".kelvorinth", "agents", "shared", "sessions", "s1.json"))
                self.assertNotIn("inner question", texts)
                self.assertIn("outer question", texts)

    def test_a_turn_whose_session_lock_cannot_be_opened_fails_instead_of_running_unlocked(self):
        sessions = self.agent_dir("shared") / "sessions"
        (sessions / ".session-locks").mkdir(parents=True)
        model = ScriptedModel(default=response("answered"))
        agent = self.llm_agent(model, name="Shared")
        answer = agent.run_sync("s1", "hello")
        self.assertNotEqual(answer, "answered")
        self.assertIn("s1.json", answer)
        self.assertEqual(model.requests, [])
        self.assertFalse((sessions / "s1.json").exists())

    def test_a_lock_lost_during_a_host_stores_record_saves_nothing_over_the_turn_that_took_it(self):
        answer, others = run_child(SLOW_RECORD_CHILD, str(self.workspace), OTHER_TURN_CHILD)
        self.assertEqual(others, ["inner answer"])
        self.assertIn("is no longer held", answer)
        texts = session_texts(self.agent_dir("shared") / "sessions" / "s1.json")
        self.assertEqual(texts[1:], ["inner question", "inner answer"])

    def test_a_run_queued_behind_a_wait_for_the_callbacks_own_lock_ends(self):
        answer, queued, waiting = run_child(QUEUED_BEHIND_CHILD, str(self.workspace))
        self.assertEqual(answer, "outer answer")
        # Whichever came to wait second was refused at once; the other was answered.
        run_refused = queued.startswith("Worker error: agent worker is busy with a call that waits for this run")
        turn_refused = "is held by a call that waits for this one" in waiting
        self.assertTrue((run_refused and waiting == "inner answer") or (turn_refused and queued == "inner answer"),
                        (queued, waiting))

    def test_agents_whose_callbacks_run_each_other_do_not_wait_for_ever(self):
        outer, inner = run_child(CROSSED_CHILD, str(self.workspace))
        self.assertEqual(outer, {"A": "from A", "B": "from B"})
        refused = [me for me, text in inner.items()
                   if text.startswith("Worker error: agent worker is busy with a call that waits for this run")]
        self.assertEqual(len(refused), 1, inner)
        [answered] = [me for me in inner if me not in refused]
        self.assertEqual(inner[answered], "from " + ("B" if answered == "A" else "A"))

    def test_a_run_given_up_by_an_asyncio_timeout_is_no_longer_waited_for(self):
        results = run_child(GIVEN_UP_CHILD, str(self.workspace))
        self.assertEqual(sorted(results), ["busy 1", "busy 2", "idle 1"])
        for case, seen in results.items():
            with self.subTest(case):
                # The turn on "s0" from B's callback waited for Z's turn and was answered.
                self.assertEqual(seen["turn"], "from Z2")
                self.assertEqual(seen["given up"], "timed out")
                self.assertEqual((seen["A"], seen["Z"], seen.get("B", "from B"), seen["after"]),
                                 ("from A", "from Z", "from B", "from B"))

    def test_a_runtime_call_given_up_by_an_asyncio_timeout_is_no_longer_waited_for(self):
        seen = run_child(GIVEN_UP_RUNTIME_CHILD, str(self.workspace))
        self.assertEqual(seen["turn"], "from Z2")
        self.assertEqual(seen["given up"], "timed out")
        self.assertEqual((seen["A"], seen["Z"], seen["drive"]), ("from A", "from Z", "completed"))
        # R took the given-up start up after the drive: that run waits at its gate.
        self.assertEqual(seen["runs"], ["completed", "paused"])

    def test_no_answered_turn_is_lost_when_the_lock_file_is_removed_mid_turn(self):
        turns = 30
        outputs = run_children(REMOVING_CHILD, [[str(self.workspace), label, str(turns)] for label in ("0", "1")])
        pairs = [pair for out in outputs for pair in json.loads(out.splitlines()[-1])]
        answered = [(question, answer) for question, answer in pairs if answer == "answer to " + question]
        self.assertTrue(answered)
        texts = session_texts(self.agent_dir("shared") / "sessions" / "s.json")
        for question, answer in answered:
            with self.subTest(question):
                self.assertIn(question, texts)
                self.assertIn(answer, texts)
        # A turn that did not answer wrote nothing.
        for question, answer in pairs:
            if answer != "answer to " + question:
                self.assertNotIn(question, texts)


class TaskCallbackTest(WorkflowTestCase):
    def test_a_task_callback_lists_and_inspects_its_run_and_cannot_start_on_its_runtime(self):
        seen = run_child(TASK_CALLBACK_CHILD, str(self.workspace), "alone")
        status, run_id = seen["drive"]
        self.assertEqual(status, "completed")
        # The run as last saved, before the drive ended.
        self.assertIn(seen["inspected"], ("pending", "running"))
        self.assertEqual(seen["listed"], [[run_id, seen["inspected"]]])
        self.assertEqual(seen["workflows"], ["one"])
        self.assertEqual(list(seen["start"]), ["error"])
        self.assertIn("busy with the call this request was made from", seen["start"]["error"])
        # The refused start made no run.
        runs = self.workspace / ".kelvorinth" / "workflows" / "runs"
        self.assertEqual(sorted(path.name for path in runs.iterdir() if path.is_dir()), [run_id])

    def test_a_task_callback_resuming_or_answering_its_run_elsewhere_gets_an_error(self):
        seen = run_child(TASK_CALLBACK_CHILD, str(self.workspace), "second")
        status, run_id = seen["drive"]
        self.assertEqual(status, "completed")
        for call in ("resume", "submit"):
            with self.subTest(call):
                self.assertEqual(list(seen[call]), ["error"], seen[call])
                self.assertIn(run_id, seen[call]["error"])
        events = (self.run_folder(run_id) / "events.jsonl").read_text().splitlines()
        self.assertEqual([json.loads(line)["type"] for line in events].count("node_started"), 1)
