"""A host-driven agent loop set and cleared through the package."""

import json
import unittest

import tovi

from agent_support import AgentTestCase, ScriptedLoop, ScriptedModel


class LoopHandlerTest(AgentTestCase):
    async def test_set_replace_and_clear(self):
        model = ScriptedModel(default="from the model")
        agent = self.llm_agent(model)
        agent.clear_agent_loop_handler()  # nothing to clear: the built-in loop stays
        self.assertEqual(await agent.run("s", "one"), "from the model")

        first = ScriptedLoop(json.dumps({"output": "  from the host loop  ", "steps": [
            {"index": 7, "phase": "Act", "kind": "host", "detail": "thought hard"}]}))
        agent.set_agent_loop_handler(first)
        result = await agent.run_with_trace("s", "two")
        self.assertEqual(result, tovi.ToviRunResult("from the host loop", [
            tovi.ToviExecutionStep(7, "Act", "host", "thought hard")]))
        request = first.requests[0]
        self.assertEqual(list(request), ["session_id", "user_message", "agent_name", "model", "max_iterations",
                                         "system_prompt", "messages", "tools", "agent_dir", "workspace_dir",
                                         "sessions_dir"])
        self.assertEqual((request["user_message"], request["agent_name"], request["model"]), ("two", "Bot",
                                                                                              "test-model"))
        self.assertEqual((request["messages"][-1]["role"], request["messages"][-1]["content"]), ("user", "two"))
        self.assertEqual(sorted(request["tools"]), ["exec", "read_file", "write_file"])

        second = ScriptedLoop("plain text is the answer")
        agent.set_agent_loop_handler(second)
        self.assertEqual(await agent.run("s", "three"), "plain text is the answer")
        self.assertEqual(len(first.requests), 1)

        agent.clear_agent_loop_handler()
        self.assertEqual(await agent.run("s", "four"), "from the model")
        self.assertEqual(len(second.requests), 1)
        self.assertEqual(len(model.requests), 2)

    async def test_a_failing_loop_handler_gives_its_failure_as_the_answer(self):
        agent = self.llm_agent(ScriptedModel())
        agent.set_agent_loop_handler(ScriptedLoop(RuntimeError("loop crashed")))
        result = await agent.run_with_trace("s", "hi")
        self.assertEqual(result.content, "Callback interface failure: RuntimeError: loop crashed")
        self.assertEqual(result.steps, [])
        agent.set_agent_loop_handler(ScriptedLoop("   "))
        result = await agent.run_with_trace("s", "hi")
        self.assertEqual(result.content, "Custom agent loop returned an empty response.")
        self.assertEqual([(s.phase, s.kind) for s in result.steps], [("Act", "error")])

    async def test_an_agent_whose_set_up_failed_ignores_loop_changes(self):
        with tovi.ToviAgent("Bot", "p", "m", 5, str(self.workspace)) as agent:
            loop = ScriptedLoop("never")
            agent.set_agent_loop_handler(loop)
            agent.clear_agent_loop_handler()
            self.assertTrue((await agent.run("s", "hi")).startswith("Initialization error: "))
            self.assertEqual(loop.requests, [])

    async def test_a_loop_change_from_inside_a_callback_of_the_same_agent_does_not_hang(self):
        holder = {}
        loop = ScriptedLoop("from the loop")

        def answer(_messages):
            holder["agent"].set_agent_loop_handler(loop)  # against the rule: must not wait for itself
            return "from the model"

        agent = self.llm_agent(ScriptedModel(answer))
        holder["agent"] = agent
        self.assertEqual(await agent.run("s", "one"), "from the model")
        self.assertEqual(await agent.run("s", "two"), "from the loop")  # took effect after the run
        holder.clear()


if __name__ == "__main__":
    unittest.main()
