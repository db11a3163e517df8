"""Agents under load and across lifetimes: many concurrent runs on several agents from several
threads, agents and calls let go of while runs are pending, and the interpreter exiting while
workers are still busy."""

import asyncio
import json
import os
import subprocess
import sys
import textwrap
import threading
import unittest

import tovi

from agent_support import AgentTestCase, RecordingMemory, wait_until


class CountingModel(tovi.ToviLlmHandler):
    """Answers with the user's message; notes how many calls overlap."""

    def __init__(self):
        self.lock = threading.Lock()
        self.active = 0
        self.most_active = 0
        self.calls = 0

    def complete(self, model, messages_json, tools_json):
        with self.lock:
            self.active += 1
            self.calls += 1
            self.most_active = max(self.most_active, self.active)
        try:
            return "echo: " + json.loads(messages_json)[-1]["content"]
        finally:
            with self.lock:
                self.active -= 1


class GatedModel(tovi.ToviLlmHandler):
    """Waits for the test's go-ahead inside the model call."""

    def __init__(self):
        self.entered = threading.Event()
        self.proceed = threading.Event()

    def complete(self, model, messages_json, tools_json):
        self.entered.set()
        self.proceed.wait(30)
        return "finished anyway"


class LifetimeTest(AgentTestCase):
    async def test_many_concurrent_runs_on_several_agents_from_several_threads(self):
        models = [CountingModel() for _ in range(3)]
        agents = [self.llm_agent(model, name=f"Agent {n}") for n, model in enumerate(models)]

        async def one(n):
            agent = agents[n % len(agents)]
            answer = await agent.run(f"async-{n}", f"message {n}")
            return answer == f"echo: message {n}"

        failures = []

        def blocking(thread):
            for n in range(10):
                agent = agents[(thread + n) % len(agents)]
                result = agent.run_with_trace_sync(f"thread-{thread}-{n}", f"t{thread} {n}")
                if result.content != f"echo: t{thread} {n}" or not result.steps:
                    failures.append(result)

        threads = [threading.Thread(target=blocking, args=(t,)) for t in range(4)]
        for thread in threads:
            thread.start()
        answers = await asyncio.gather(*(one(n) for n in range(60)))
        for thread in threads:
            thread.join()
        self.assertTrue(all(answers))
        self.assertEqual(failures, [])
        self.assertEqual(sum(model.calls for model in models), 100)
        for model in models:
            self.assertEqual(model.most_active, 1)  # one agent serves one request at a time

    async def test_closing_the_agent_while_a_run_is_pending_lets_the_run_finish(self):
        model = GatedModel()
        agent = tovi.ToviAgent.with_llm("Bot", "p", "m", 5, str(self.workspace), model)
        task = asyncio.ensure_future(agent.run("s", "hi"))
        await asyncio.to_thread(model.entered.wait, 30)
        agent.close()
        model.proceed.set()
        self.assertEqual(await task, "finished anyway")

    async def test_a_run_whose_call_is_dropped_is_still_carried_out(self):
        model = GatedModel()
        memory = RecordingMemory()
        agent = self.llm_agent(model, memories=["m"], memory_handler=memory)
        task = asyncio.ensure_future(agent.run("dropped", "hi"))
        await asyncio.to_thread(model.entered.wait, 30)
        task.cancel()  # frees the pending call: the answer will be dropped
        with self.assertRaises(asyncio.CancelledError):
            await task
        model.proceed.set()
        wait_until(lambda: ("flush", "m", "dropped") in memory.calls)
        session = json.loads((self.agent_dir() / "sessions" / "dropped.json").read_text())
        self.assertEqual(session[-1]["payload"], {"content": "finished anyway", "role": "assistant"})
        self.assertEqual(await agent.run("next", "hi"), "finished anyway")

    def test_the_interpreter_may_exit_while_workers_are_busy(self):
        # Threads still calling into the host while it shuts down are ended by it with a forced
        # unwind; the library lets it pass and calls the host no more from those threads.
        script = textwrap.dedent("""
            import sys, threading, time
            import tovi

            class Slow(tovi.ToviLlmHandler):
                def complete(self, model, messages, tools):
                    time.sleep(0.001)
                    return "ok"

            class Steps(tovi.ToviStepHandler):
                def on_step(self, step):
                    pass

            workspace, mode = sys.argv[1], sys.argv[2]
            agents = [tovi.ToviAgent.with_llm(f"A{n}", "p", "m", 5, workspace, Slow()) for n in range(6)]

            def work(agent):
                for n in range(100000):
                    agent.run_with_events_sync(f"s{n % 5}", "hi", Steps())

            for agent in agents:
                threading.Thread(target=work, args=(agent,), daemon=True).start()
            time.sleep(0.3)
            if mode == "close":
                for agent in agents:
                    agent.close()
            print("leaving")
        """)
        env = dict(os.environ)
        for mode in ("keep", "close"):
            with self.subTest(mode=mode):
                done = subprocess.run([sys.executable, "-c", script, str(self.workspace), mode], env=env,
                                      capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout.strip(), "leaving")
                self.assertNotIn("terminate", done.stderr)


if __name__ == "__main__":
    unittest.main()
