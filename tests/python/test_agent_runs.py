"""Agent runs end to end through the package: answers, native and text tool calls with built-in and
host tools, host memory stores, live steps, and errors raised in the host's handlers."""

import asyncio
import json
import threading
import unittest

import tovi

from agent_support import (
    AgentTestCase,
    RecordingMemory,
    RecordingSteps,
    RecordingTools,
    ScriptedModel,
    native_call,
    response,
)

WEATHER = tovi.ToviToolSpec("weather", "Weather by city", '{"type": "object", "properties": {"city": {}}}')


class RunTest(AgentTestCase):
    async def test_a_plain_answer_and_what_the_model_is_sent(self):
        model = ScriptedModel("Hello, Ada.")
        agent = self.llm_agent(model)
        self.assertEqual(await agent.run("s1", "Hi, I am Ada"), "Hello, Ada.")
        self.assertEqual(len(model.requests), 1)
        sent_model, messages, tools = model.requests[0]
        self.assertEqual(sent_model, "test-model")
        self.assertEqual([m["role"] for m in messages], ["System", "User"])
        self.assertEqual(messages[1], {"role": "User", "content": "Hi, I am Ada"})
        self.assertIn("You help.", messages[0]["content"])
        self.assertEqual([t["name"] for t in tools], ["exec", "read_file", "write_file"])
        self.assertNotIn(threading.get_ident(), model.threads)  # called on the agent's worker
        session = json.loads((self.agent_dir() / "sessions" / "s1.json").read_text())
        self.assertEqual([m["payload"]["role"] for m in session], ["system", "user", "assistant"])
        # The same session goes on without a new system prompt.
        self.assertEqual(await agent.run("s1", "Again"), "Done.")
        self.assertEqual([m["role"] for m in model.requests[1][1]], ["System", "User", "Assistant", "User"])

    async def test_native_and_text_tool_calls_with_built_in_tools(self):
        model = ScriptedModel(
            response(tool_calls=[native_call("write_file", {"path": "notes.txt", "content": "tovi"})]),
            'I will read it back: {"tool": "read_file", "args": {"path": "notes.txt"}}',
            response(tool_calls=[native_call("exec", json.dumps({"cmd": "cat notes.txt"}), "call-2")]),
            "The file says tovi.",
        )
        agent = self.llm_agent(model)
        result = await agent.run_with_trace("s1", "Write and read a note")
        self.assertEqual(result.content, "The file says tovi.")
        self.assertEqual((self.agent_dir() / "tasks" / "s1" / "notes.txt").read_text(), "tovi")
        tool_messages = [m for m in model.requests[-1][1] if m["role"] == "Tool"]
        self.assertEqual(len(tool_messages), 3)
        self.assertEqual(tool_messages[0]["tool_call_id"], "call-1")
        self.assertIn("tovi", tool_messages[1]["content"])
        self.assertNotIn("tool_call_id", tool_messages[1])  # a call written in the text has no id
        self.assertIn("tovi", tool_messages[2]["content"])
        kinds = [step.kind for step in result.steps]
        self.assertEqual(kinds.count("tool_result"), 3)
        self.assertEqual([step.index for step in result.steps], list(range(1, len(result.steps) + 1)))

    async def test_host_tools_get_their_arguments_and_the_run_folders(self):
        tools = RecordingTools(lambda name, args: f"Sunny in {args['city']}")
        model = ScriptedModel(
            response(tool_calls=[native_call("weather", {"city": "Oslo", "days": 2})]),
            'Checking Rome: {"tool": "weather", "args": {"city": "Rome"}}',
            "Sunny in both.",
        )
        agent = self.llm_agent(model, tools=[WEATHER], tool_handler=tools)
        self.assertEqual(await agent.run("trip", "Weather?"), "Sunny in both.")
        agent_dir = str(self.agent_dir())
        self.assertEqual(tools.calls, [
            ("weather", '{"city":"Oslo","days":2}', agent_dir, agent_dir + "/tasks/trip", agent_dir + "/sessions"),
            ("weather", '{"city":"Rome"}', agent_dir, agent_dir + "/tasks/trip", agent_dir + "/sessions"),
        ])
        self.assertIn("weather", [t["name"] for t in model.requests[0][2]])
        self.assertIn("Sunny in Oslo", [m["content"] for m in model.requests[1][1] if m["role"] == "Tool"])

    async def test_a_later_tool_spec_of_the_same_name_replaces_the_earlier_one(self):
        model = ScriptedModel("Fine.")
        specs = [tovi.ToviToolSpec("weather", "first", "{}"), tovi.ToviToolSpec("weather", "second", "{}")]
        agent = self.llm_agent(model, tools=specs, tool_handler=RecordingTools())
        self.assertEqual(await agent.run("s", "Hi"), "Fine.")
        offered = [t for t in model.requests[0][2] if t["name"] == "weather"]
        self.assertEqual(offered, [{"name": "weather", "description": "second"}])

    async def test_host_memory_stores_are_called_in_order(self):
        memory = RecordingMemory(recalled=[
            tovi.ToviMemoryEntry("name", "The user is Ada", tovi.ToviMemoryKind.ENTITY, 0.9, 10),
            tovi.ToviMemoryEntry("r", "Asked about tea", tovi.ToviMemoryKind.RECENT, 0.5, 20),
        ])
        model = ScriptedModel("Hello Ada.")
        agent = self.llm_agent(model, memories=["recent", "facts"], memory_handler=memory)
        self.assertEqual(await agent.run("s1", "Who am I?"), "Hello Ada.")
        self.assertEqual(memory.calls, [
            ("recall", "recent", "s1", "Who am I?", 3),
            ("recall", "facts", "s1", "Who am I?", 3),
            ("record", "recent", "s1", "Who am I?", "Hello Ada."),
            ("record", "facts", "s1", "Who am I?", "Hello Ada."),
            ("consolidate", "recent", "s1"),
            ("consolidate", "facts", "s1"),
            ("flush", "recent", "s1"),
            ("flush", "facts", "s1"),
        ])
        system = model.requests[0][1][0]["content"]
        self.assertIn("## Memory Context\n- [entity] The user is Ada", system)
        self.assertEqual(system.count("The user is Ada"), 1)  # the same entry from both stores, once
        memory.calls.clear()
        await agent.run("s1", "And now?")
        self.assertNotIn("recall", [call[0] for call in memory.calls])  # an existing session recalls nothing

    async def test_steps_reach_the_step_handler_live_and_in_order(self):
        seen_during_run = []
        steps = RecordingSteps()

        def second_answer(_messages):
            seen_during_run.extend(steps.steps)
            return "Finished."

        model = ScriptedModel(response(tool_calls=[native_call("exec", {"cmd": "echo hi"})]), second_answer)
        agent = self.llm_agent(model)
        result = await agent.run_with_events("s1", "Say hi", steps)
        self.assertEqual(result.content, "Finished.")
        self.assertEqual(steps.steps, result.steps)
        self.assertTrue(seen_during_run)  # delivered while the run was still going
        self.assertIn("tool_result", [step.kind for step in seen_during_run])
        phases = {step.phase for step in result.steps}
        self.assertLessEqual(phases, {"Understand", "Plan", "Act", "Observe", "Recover", "Finalize"})
        # A plain function serves as a step handler too, also from the blocking variant.
        collected = []
        blocking = agent.run_with_events_sync("s2", "Again", collected.append)
        self.assertEqual(collected, blocking.steps)

    async def test_exceptions_in_the_hosts_handlers_become_failures_and_the_run_goes_on(self):
        tools = RecordingTools(lambda name, args: (_ for _ in ()).throw(ValueError("no such city")))
        memory = RecordingMemory(fail={"recall": KeyError("index"), "record": OSError("disk full")})
        model = ScriptedModel(
            RuntimeError("model down"),
            response(tool_calls=[native_call("weather", {"city": "Atlantis"})]),
            "No weather for Atlantis.",
        )
        agent = self.llm_agent(model, tools=[WEATHER], tool_handler=tools, memories=["m"], memory_handler=memory)
        steps = RecordingSteps(fail=RuntimeError("printer jammed"))
        result = await agent.run_with_events("s1", "Weather in Atlantis?", steps)
        self.assertEqual(result.content, "No weather for Atlantis.")
        self.assertEqual(steps.steps, result.steps)
        details = [step.detail for step in result.steps]
        self.assertTrue(any("Provider error: Callback interface failure: RuntimeError: model down" in d
                            for d in details), details)
        tool_messages = [m for m in model.requests[-1][1] if m["role"] == "Tool"]
        self.assertEqual(tool_messages[0]["content"], "Callback interface failure: ValueError: no such city")
        self.assertNotIn("## Memory Context", model.requests[0][1][0]["content"])
        # The failed recall and record change nothing else: memory is consolidated and flushed as
        # usual (flushed with each save: after the model error, after the tool batch, at the end).
        self.assertEqual([call[0] for call in memory.calls],
                         ["recall", "flush", "flush", "record", "consolidate", "flush"])
        self.assertTrue((self.agent_dir() / "sessions" / "s1.json").is_file())
        # The next run is served normally.
        self.assertEqual(await agent.run("s2", "Hello"), "Done.")

    async def test_a_model_that_keeps_failing_ends_the_run_with_its_error(self):
        model = ScriptedModel(*[RuntimeError("model down")] * 5)
        agent = self.llm_agent(model)
        result = await agent.run_with_trace("s1", "Hi")
        self.assertIn("Callback interface failure: RuntimeError: model down", result.content)
        self.assertEqual(len(model.requests), 3)  # the third error ends the turn
        self.assertEqual(await agent.run("s2", "Hi"), "Done.")

    async def test_a_handlers_exception_keeps_its_text_and_is_logged_with_its_traceback(self):
        model = ScriptedModel(*[RuntimeError("model is down")] * 3)
        tools = RecordingTools(lambda name, args: {}["no such city"])
        agent = self.llm_agent(model, tools=[WEATHER], tool_handler=tools)
        with self.assertLogs("tovi", "WARNING") as logged:
            answer = await agent.run("s1", "Hi")
        self.assertEqual(answer, "LLM error: Provider error: Callback interface failure: RuntimeError: model is down")
        self.assertEqual(len(logged.records), 3)  # one per model call
        for record, text in zip(logged.records, logged.output):
            self.assertEqual((record.name, record.levelname), ("tovi", "WARNING"))
            self.assertIs(type(record.exc_info[1]), RuntimeError)
            self.assertTrue(text.startswith(
                'WARNING:tovi:ToviLlmHandler.complete of ScriptedModel raised an exception; the call fails with '
                '"Callback interface failure: RuntimeError: model is down"\nTraceback (most recent call last):'),
                text)
            self.assertIn(", in complete\n    raise reply\n", text)  # the handler's own line
            self.assertTrue(text.endswith("RuntimeError: model is down"), text)

        model.replies = [response(tool_calls=[native_call("weather", {"city": "Atlantis"})]), "No weather."]
        with self.assertLogs("tovi", "WARNING") as logged:
            self.assertEqual(await agent.run("s2", "Weather in Atlantis?"), "No weather.")
        [text] = logged.output
        self.assertTrue(text.startswith("WARNING:tovi:ToviToolHandler.execute of RecordingTools raised"), text)
        self.assertTrue(text.endswith("KeyError: 'no such city'"), text)

    async def test_odd_model_replies_are_read_leniently(self):
        model = ScriptedModel(
            {"content": "from a dict", "tool_calls": []},  # written as JSON by the package
            b"caf\xc3\xa9 \xff",  # bytes that are not valid UTF-8
            None,
        )
        agent = self.llm_agent(model)
        self.assertEqual(await agent.run("a", "1"), "from a dict")
        self.assertEqual(await agent.run("b", "2"), "café \ufffd")
        empty = await agent.run_with_trace("c", "3")  # an empty reply: retried, then the next answer
        self.assertEqual(empty.content, "Done.")
        self.assertIn("retry", [step.kind for step in empty.steps])

    async def test_same_named_agents_running_one_session_at_once_keep_every_turn(self):
        def answer(messages_json):
            messages = json.loads(messages_json)
            if messages[-1]["role"] == "User":  # a tool call first, so the session is saved mid-turn
                return response(tool_calls=[native_call("read_file", {"path": "none.txt"})])
            asked = [m["content"] for m in messages if m["role"] == "User"][-1]
            return "answer to " + asked

        # A server that makes an agent per request: one folder, one session file for all of them.
        agents = [self.llm_agent(ScriptedModel(default=answer), name=name) for name in ("Bot", "bot", "BOT")]
        turns = 30
        runs = [agent.run("shared", f"ask {a}-{t}") for t in range(turns) for a, agent in enumerate(agents)]
        answers = await asyncio.gather(*runs)
        self.assertEqual(sorted(answers), sorted(f"answer to ask {a}-{t}" for t in range(turns) for a in range(3)))
        session = json.loads((self.agent_dir() / "sessions" / "shared.json").read_text())
        asked = [m["payload"]["content"] for m in session if m["sender"] == "user"]
        self.assertEqual(sorted(asked), sorted(f"ask {a}-{t}" for t in range(turns) for a in range(3)))
        self.assertEqual(len(session), 1 + 4 * 3 * turns)  # system, then user, call, result, answer


if __name__ == "__main__":
    unittest.main()
