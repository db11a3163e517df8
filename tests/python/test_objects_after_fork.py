"""Objects copied into a process made by os.fork(): their calls there fail at once with a clear
error instead of waiting for a worker thread that stayed in the parent, while the parent's objects
go on working and the child can make objects of its own."""

import asyncio
import json
import os
import signal
import time
import unittest
import warnings

import tovi

from agent_support import AgentTestCase, ScriptedModel, native_call, response


def in_child(work):
    """Runs `work()` in a forked child and returns the JSON value it gives, or fails the test when
    the child does not end within a minute (a call that hangs) or ends with an error."""
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # forking a process that has threads
        pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read_end)
            os.write(write_end, json.dumps(work()).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(write_end)
    try:
        deadline = time.monotonic() + 60
        while True:
            ended, status = os.waitpid(pid, os.WNOHANG)
            if ended:
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                raise AssertionError("the forked child did not end: a call there hangs")
            time.sleep(0.01)
        data = b""
        while chunk := os.read(read_end, 65536):
            data += chunk
    finally:
        os.close(read_end)
    if os.waitstatus_to_exitcode(status) != 0:
        raise AssertionError(f"the forked child failed with exit status {os.waitstatus_to_exitcode(status)}")
    return json.loads(data)


class ForkTest(AgentTestCase):
    def test_a_forked_childs_calls_fail_at_once_and_the_parent_goes_on(self):
        agent = self.llm_agent(ScriptedModel(default="Hi!"))
        runtime = tovi.ToviWorkflowRuntime([agent], [], [], str(self.workspace))
        self.addCleanup(runtime.close)
        self.assertEqual(agent.run_sync("s", "hello"), "Hi!")
        self.assertEqual(runtime.list_runs_json_sync(), "[]")

        def work():
            outcomes = []
            calls = [
                ("run_sync", lambda: agent.run_sync("s", "hello")),
                ("run", lambda: asyncio.run(agent.run("s", "hello"))),
                ("configure_workflow", lambda: agent.configure_workflow("bot", [])),
                ("list_runs_json_sync", runtime.list_runs_json_sync),
                ("start_json", lambda: asyncio.run(runtime.start_json({"workflow_id": "w"}))),
                ("a new runtime", lambda: tovi.ToviWorkflowRuntime([agent], [], [], str(self.workspace))),
            ]
            for name, call in calls:
                try:
                    outcomes.append([name, "returned", repr(call())])
                except RuntimeError as error:
                    outcomes.append([name, "RuntimeError", str(error)])
            agent.close()
            runtime.close()
            # An agent made in the child works there.
            with tovi.ToviAgent.with_llm("Child", "p", "m", 5, str(self.workspace), ScriptedModel("Mine.")) as own:
                outcomes.append(["own agent", "returned", own.run_sync("s", "hello")])
            return outcomes

        outcomes = in_child(work)
        for name, kind, text in outcomes[:-1]:
            with self.subTest(name):
                self.assertEqual(kind, "RuntimeError", text)
                made = "ToviWorkflowRuntime" if name in ("list_runs_json_sync", "start_json") else "ToviAgent"
                self.assertTrue(text.startswith(f"{made} was made in another process: this one was forked from it"),
                                text)
                self.assertIn(f"Make the {made} in the process that uses it", text)
        self.assertEqual(outcomes[-1], ["own agent", "returned", "Mine."])

        # The parent's objects were not touched by the child.
        self.assertEqual(agent.run_sync("s", "again"), "Hi!")
        self.assertEqual(runtime.list_runs_json_sync(), "[]")

    def test_a_host_tool_that_forks_gets_the_made_in_another_process_text_in_its_child(self):
        # The child is forked from the agent's worker thread, inside a callback of the agent: the
        # call there fails because the agent was made in another process, whatever else holds.
        outcomes = []

        class Forking(tovi.ToviToolHandler):
            def execute(self, tool_name, arguments_json, agent_dir, workspace_dir, sessions_dir):
                def work():
                    try:
                        return ["returned", agent.run_sync("other", "hello")]
                    except RuntimeError as error:
                        return ["RuntimeError", str(error)]
                outcomes.append(in_child(work))
                return "forked"

        model = ScriptedModel(response(tool_calls=[native_call("fork", {})]), default="Done.")
        agent = self.llm_agent(model, tools=[tovi.ToviToolSpec("fork", "Forks.", "{}")], tool_handler=Forking())
        self.assertEqual(agent.run_sync("s", "go"), "Done.")
        self.assertEqual(len(outcomes), 1)
        kind, text = outcomes[0]
        self.assertEqual(kind, "RuntimeError", text)
        self.assertTrue(text.startswith("ToviAgent was made in another process: this one was forked from it"), text)

    def test_a_child_forked_while_other_threads_held_the_packages_locks_is_not_held_back(self):
        # Another thread of the parent may be inside the package at the fork (polling a call,
        # handing a handler over, ending a call): the locks it held stay held in the child, where
        # no thread will ever let them go. Held here around the fork, as such a thread would.
        from tovi import _library, _pending, callbacks

        agent = self.llm_agent(ScriptedModel(default="Hi!"))
        self.assertEqual(agent.run_sync("s", "hello"), "Hi!")
        locks = [_pending._open_lock, _pending._waiting._lock, callbacks._handlers._lock, _library._lock]

        def work():
            with tovi.ToviAgent.with_llm("Child", "p", "m", 5, str(self.workspace), ScriptedModel("Mine.")) as own:
                answer = own.run_sync("s", "hello")
            _pending._cancel_open_calls()  # what the child's exit runs
            return answer

        for lock in locks:
            lock.acquire()
        try:
            answer = in_child(work)
        finally:
            for lock in locks:
                lock.release()
        self.assertEqual(answer, "Mine.")
        self.assertEqual(agent.run_sync("s", "again"), "Hi!")


if __name__ == "__main__":
    unittest.main()
