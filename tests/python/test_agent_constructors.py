"""ToviAgent's eight constructors through the package: what each agent can do, the set-up errors
its runs answer, and arguments the library refuses."""

import ctypes
import os
import unittest

import tovi
from tovi.callbacks import live_handles

from agent_support import AgentTestCase, RecordingMemory, RecordingTools, ScriptedModel, wait_until

NO_PROVIDER = (
    "Initialization error: No built-in LLM provider is available for model `test-model`. Supply a custom "
    "LlmProvider or enable the `universal-llm-provider` feature."
)


class ConstructorTest(AgentTestCase):
    async def test_each_constructor_gives_an_agent_and_only_those_with_a_model_answer(self):
        home = str(self.workspace)
        lead = ("Bot", "You help.", "test-model", 5, home)
        spec = [tovi.ToviToolSpec("weather", "Weather by city", '{"type": "object"}')]
        cases = [
            (tovi.ToviAgent(*lead), False),
            (tovi.ToviAgent.with_memory(*lead, ["notes"], RecordingMemory()), False),
            (tovi.ToviAgent.with_tools(*lead, spec, RecordingTools()), False),
            (tovi.ToviAgent.with_tools_and_memory(*lead, spec, RecordingTools(), ["notes"], RecordingMemory()), False),
            (tovi.ToviAgent.with_llm(*lead, ScriptedModel(default="Hi!")), True),
            (tovi.ToviAgent.with_memory_and_llm(*lead, ["notes"], RecordingMemory(), ScriptedModel(default="Hi!")),
             True),
            (tovi.ToviAgent.with_tools_and_llm(*lead, spec, RecordingTools(), ScriptedModel(default="Hi!")), True),
            (tovi.ToviAgent.with_tools_memory_and_llm(*lead, spec, RecordingTools(), ["notes"], RecordingMemory(),
                                                      ScriptedModel(default="Hi!")), True),
        ]
        for number, (agent, answers) in enumerate(cases):
            with self.subTest(number=number), agent:
                self.assertEqual(await agent.run(f"s{number}", "hello"), "Hi!" if answers else NO_PROVIDER)
                traced = await agent.run_with_trace(f"t{number}", "hello")
                if not answers:
                    self.assertEqual(traced, tovi.ToviRunResult(NO_PROVIDER, []))
        self.assertTrue((self.agent_dir() / "sessions").is_dir())

    async def test_create_picks_the_constructor_from_its_arguments(self):
        memory = RecordingMemory()
        agent = tovi.ToviAgent.create("Bot", "You help.", "test-model", 5, str(self.workspace),
                                      llm=ScriptedModel(default="Hi!"), memories=["notes"], memory_handler=memory)
        with agent:
            self.assertEqual(await agent.run("s", "hello"), "Hi!")
        self.assertEqual(memory.calls[0], ("recall", "notes", "s", "hello", 6))
        with self.assertRaisesRegex(TypeError, "together"):
            tovi.ToviAgent.create("Bot", tools=[])

    async def test_an_agent_without_a_model_words_its_error_by_the_model_text(self):
        with tovi.ToviAgent("Bot", "p", "", 5, str(self.workspace)) as agent:
            os.environ.pop("TOVI_MODEL", None)
            self.assertEqual(await agent.run("s", "hi"),
                             "Initialization error: Missing model. Set AgentDefinition.model or TOVI_MODEL.")
            self.assertEqual(agent.run_sync("s", "hi"),
                             "Initialization error: Missing model. Set AgentDefinition.model or TOVI_MODEL.")

    async def test_the_default_workspace_root_is_home(self):
        with tovi.ToviAgent.with_llm("Home Bot", "p", "m", 5, None, ScriptedModel()) as agent:
            self.assertEqual(await agent.run("s", "hi"), "Done.")
        self.assertTrue((self.workspace / "home" / ".kelvorinth" / "agents" / "home-bot" / "sessions" / "s.json")
                        .is_file())

    async def test_a_bad_parameters_json_fails_every_run(self):
        tools = RecordingTools()
        agent = tovi.ToviAgent.with_tools_and_llm(
            "Bot", "p", "m", 5, str(self.workspace),
            [tovi.ToviToolSpec("good", "", " {} "), tovi.ToviToolSpec("bad", "", "")], tools, ScriptedModel())
        with agent:
            self.assertEqual(
                await agent.run("s", "hi"),
                "Initialization error: Invalid parameters_json for tool 'bad': EOF while parsing a value at line 1 "
                "column 0")

    def test_arguments_the_library_refuses(self):
        lib = tovi.library()
        exports = tovi.agent._agent_exports(lib)
        status = tovi._buffers.new_status()
        model = ScriptedModel()
        handle = tovi.callbacks.lower_handler(model)
        buffers = [tovi._buffers.to_buffer(lib, text) for text in (b"Bot", b"p", b"m")]
        agent = exports.constructors["with_llm"](*buffers, 5, tovi._buffers.to_buffer(lib, b"\x02"), handle,
                                                 ctypes.byref(status))
        self.assertEqual(agent, 0)
        with self.assertRaises(tovi.ToviError) as raised:
            tovi._buffers.raise_for_status(lib, status)
        self.assertEqual(str(raised.exception),
                         "Failed to convert arg 'workspace_home':\nunexpected tag byte for Option")
        tovi.callbacks.forget_handle(handle)  # not taken over
        with self.assertRaisesRegex(ValueError, "max_iterations"):
            tovi.ToviAgent("Bot", "p", "m", -1)
        with self.assertRaisesRegex(TypeError, "lacks complete"):
            tovi.ToviAgent.with_llm("Bot", "p", "m", 5, None, object())
        with self.assertRaisesRegex(TypeError, "ToviToolSpec"):
            tovi.ToviAgent.with_tools("Bot", "p", "m", 5, None, ["weather"], RecordingTools())

    async def test_an_empty_tool_list_or_memory_list_gives_the_handler_back_during_set_up(self):
        before = live_handles()
        agent = tovi.ToviAgent.with_tools_and_memory("Bot", "p", "m", 5, str(self.workspace), [], RecordingTools(),
                                                     [], RecordingMemory())
        with agent:
            wait_until(lambda: live_handles() == before)
            self.assertEqual(await agent.run("s", "hi"), NO_PROVIDER.replace("test-model", "m"))

    async def test_configure_workflow_accepts_anything_and_refuses_a_closed_agent(self):
        agent = tovi.ToviAgent("Bot", "p", "m", 5, str(self.workspace))
        agent.configure_workflow("", [])
        agent.configure_workflow("writer", ["write", "edit", "write"])
        with self.assertRaisesRegex(TypeError, "list of str"):
            agent.configure_workflow("writer", [1])
        agent.close()
        self.assertTrue(agent.closed)
        with self.assertRaisesRegex(ValueError, "closed"):
            await agent.run("s", "hi")


if __name__ == "__main__":
    unittest.main()
