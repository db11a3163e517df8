"""Misuse of the package gets a clear error at the call: wrong argument types and shapes, handler
methods that return awaitables, and a run started on an agent from inside its own callback."""

import gc
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import unittest
import warnings

import tovi
from tovi.callbacks import live_handles

from agent_support import AgentTestCase, RecordingMemory, RecordingTools, ScriptedModel, native_call, response

SPEC = tovi.ToviToolSpec("weather", "The weather of a city.", '{"type": "object"}')


class ArgumentTest(AgentTestCase):
    def test_wrong_arguments_raise_at_the_call_naming_the_parameter(self):
        home = str(self.workspace)
        # A folder argument taken as text would land in the current folder: make that the test's.
        self.addCleanup(os.chdir, os.getcwd())
        os.chdir(self.workspace)
        agent = self.llm_agent(ScriptedModel())
        tools, memory = RecordingTools(), RecordingMemory()
        cases = [
            # (what, call, exception, message pattern)
            ("tasks_json as one str", lambda: tovi.ToviWorkflowRuntime([], '{"id": "t"}', [], home),
             TypeError, r"^tasks_json must be a list of task definitions \(each a JSON text or a dict\), "
                        r"got a single str"),
            ("tasks_json as one dict", lambda: tovi.ToviWorkflowRuntime([], {"id": "t"}, [], home),
             TypeError, r"^tasks_json must be a list of task definitions .*got a single dict"),
            ("workflows_json as bytes", lambda: tovi.ToviWorkflowRuntime([], [], b"{}", home),
             TypeError, r"^workflows_json must be a list of workflow definitions .*got a single bytes"),
            ("a definition of another type", lambda: tovi.ToviWorkflowRuntime([], [42], [], home),
             TypeError, r"^each item of tasks_json must be a JSON text, a dict or a list, got int"),
            ("one agent for the list", lambda: tovi.ToviWorkflowRuntime(agent, [], [], home),
             TypeError, r"^agents must be a list of ToviAgent, got ToviAgent"),
            ("the agent class for an agent", lambda: tovi.ToviWorkflowRuntime([tovi.ToviAgent], [], [], home),
             TypeError, r"^agents must be ToviAgent objects: got the class ToviAgent where a ToviAgent instance "
                        r"is expected: pass an agent made by ToviAgent\(\.\.\.\) or one of its with_\* constructors$"),
            ("another class for an agent", lambda: tovi.ToviWorkflowRuntime([agent, dict], [], [], home),
             TypeError, r"^agents must be ToviAgent objects: got the class dict where a ToviAgent instance"),
            ("another object for an agent", lambda: tovi.ToviWorkflowRuntime([agent, 42], [], [], home),
             TypeError, r"^agents must be ToviAgent objects, got int$"),
            ("a runtime folder of 42", lambda: tovi.ToviWorkflowRuntime([], [], [], 42),
             TypeError, r"^workspace_home must be a str, an os.PathLike or None, got int"),
            ("an agent folder of 42", lambda: tovi.ToviAgent("Bot", "p", "m", 5, 42),
             TypeError, r"^workspace_home must be a str, an os.PathLike or None, got int"),
            ("an agent folder as a list", lambda: tovi.ToviAgent("Bot", "p", "m", 5, [home]),
             TypeError, r"^workspace_home must be .* got list"),
            ("max_iterations as text", lambda: tovi.ToviAgent("Bot", "p", "m", "8", home),
             TypeError, r"^max_iterations must be an int, got str"),
            ("max_iterations as a bool", lambda: tovi.ToviAgent("Bot", "p", "m", True, home),
             TypeError, r"^max_iterations must be an int, got bool"),
            ("max_iterations out of range", lambda: tovi.ToviAgent("Bot", "p", "m", 1 << 32, home),
             ValueError, r"^max_iterations must be an int from 0 to 4294967295"),
            ("a name that is no text", lambda: tovi.ToviAgent(None, "p", "m", 5, home),
             TypeError, r"^name must be a str, got NoneType"),
            ("memories as one str",
             lambda: tovi.ToviAgent.with_memory("Bot", "p", "m", 5, home, "notes", memory),
             TypeError, r"^memories must be a list of str, got a single str"),
            ("tools as one spec", lambda: tovi.ToviAgent.with_tools("Bot", "p", "m", 5, home, SPEC, tools),
             TypeError, r"^tools must be a list of ToviToolSpec, got ToviToolSpec"),
            ("capabilities as one str", lambda: agent.configure_workflow("writer", "write"),
             TypeError, r"^capabilities must be a list of str, got a single str"),
            ("a session id that is no text", lambda: agent.run_sync(1, "hi"),
             TypeError, r"^session_id must be a str, got int"),
            ("tool parameters of another type", lambda: tovi.ToviToolSpec("w", "d", 42),
             TypeError, r"^ToviToolSpec.parameters_json must be a JSON text \(str\), a dict or a list, got int"),
            ("a tool description that is no text", lambda: tovi.ToviToolSpec("w", 3, "{}"),
             TypeError, r"^ToviToolSpec.description must be a str, got int"),
            ("a memory kind out of range", lambda: tovi.ToviMemoryEntry("k", "c", 9, 1.0, 0),
             ValueError, r"^ToviMemoryEntry.kind must be a ToviMemoryKind \(1 to 4\), got 9"),
            ("a memory score as text", lambda: tovi.ToviMemoryEntry("k", "c", 1, "high", 0),
             TypeError, r"^ToviMemoryEntry.score must be a float, got str"),
            ("a negative step index", lambda: tovi.ToviExecutionStep(-1, "p", "k", "d"),
             ValueError, r"^ToviExecutionStep.index must be from 0 to"),
        ]
        handles = live_handles()
        for what, call, exception, pattern in cases:
            with self.subTest(what):
                with self.assertRaisesRegex(exception, pattern):
                    call()
        self.assertEqual(live_handles(), handles)  # nothing was handed to the library
        # Only the agent of the test keeps files here (its worker may not have made them yet).
        self.assertLessEqual({path.name for path in self.workspace.iterdir()}, {".kelvorinth"})

    async def test_paths_may_be_path_objects_and_tool_parameters_a_dict(self):
        spec = tovi.ToviToolSpec("weather", "The weather of a city.",
                                 {"type": "object", "properties": {"city": {"type": "string"}}})
        self.assertEqual(json.loads(spec.parameters_json)["properties"], {"city": {"type": "string"}})
        model = ScriptedModel(response(tool_calls=[native_call("weather", {"city": "Oslo"})]), "Sunny.")
        tools = RecordingTools(lambda name, args: "sunny")
        agent = tovi.ToviAgent.with_tools_and_llm("Bot", "p", "m", 5, self.workspace, [spec], tools, model)
        self.addCleanup(agent.close)
        self.assertEqual(await agent.run("s", "Weather in Oslo?"), "Sunny.")
        self.assertEqual(tools.calls[0][:2], ("weather", '{"city":"Oslo"}'))
        self.assertTrue((self.agent_dir() / "sessions" / "s.json").is_file())
        runtime = tovi.ToviWorkflowRuntime([agent], [], [], pathlib.PurePath(self.workspace / "flows"))
        self.addCleanup(runtime.close)
        self.assertEqual(await runtime.list_runs_json(), "[]")
        self.assertTrue((self.workspace / "flows" / ".kelvorinth").is_dir())

    def test_objects_name_themselves(self):
        agent = tovi.ToviAgent("Bot", "p", "m", 5, str(self.workspace))
        self.assertEqual(repr(agent), f"<ToviAgent 'Bot' model='m' workspace_home={str(self.workspace)!r}>")
        runtime = tovi.ToviWorkflowRuntime([agent], [], [], str(self.workspace))
        self.assertEqual(repr(runtime),
                         f"<ToviWorkflowRuntime agents=['Bot'] tasks=0 workflows=0 "
                         f"workspace_home={str(self.workspace)!r}>")
        runtime.close()
        agent.close()
        self.assertTrue(repr(agent).endswith(" closed>"))
        self.assertTrue(repr(runtime).endswith(" closed>"))


class RequiredMethodTest(AgentTestCase):
    def test_a_handler_class_lacking_a_required_method_is_refused_where_it_is_given(self):
        home = str(self.workspace)
        agent = self.llm_agent(ScriptedModel())

        def handler(name, interface, **methods):
            return type(name, (interface,), {key: lambda self, *args: None for key in methods})()

        with_memory = lambda memory: tovi.ToviAgent.with_memory("Bot", "p", "m", 5, home, ["notes"], memory)
        cases = [
            # (a handler, where it is given, the message)
            (handler("Model", tovi.ToviLlmHandler),
             lambda model: tovi.ToviAgent.with_llm("Bot", "p", "m", 5, home, model),
             "Model lacks complete(), which a ToviLlmHandler must define"),
            (handler("Model", tovi.ToviLlmHandler),
             lambda model: tovi.ToviAgent.create("Bot", llm=model),
             "Model lacks complete(), which a ToviLlmHandler must define"),
            (handler("Tools", tovi.ToviToolHandler),
             lambda tools: tovi.ToviAgent.with_tools("Bot", "p", "m", 5, home, [SPEC], tools),
             "Tools lacks execute(), which a ToviToolHandler must define"),
            (handler("Notes", tovi.ToviMemoryHandler, recall=True), with_memory,
             "Notes lacks record(), which a ToviMemoryHandler must define"),
            (handler("Notes", tovi.ToviMemoryHandler, record=True), with_memory,
             "Notes lacks recall(), which a ToviMemoryHandler must define"),
            (handler("Notes", tovi.ToviMemoryHandler), with_memory,
             "Notes lacks record() and recall(), which a ToviMemoryHandler must define"),
            (handler("Steps", tovi.ToviStepHandler),
             lambda steps: agent.run_with_events_sync("s", "hi", steps),
             "Steps lacks on_step(), which a ToviStepHandler must define"),
            (handler("Loop", tovi.ToviAgentLoopHandler), agent.set_agent_loop_handler,
             "Loop lacks run(), which a ToviAgentLoopHandler must define"),
            (lambda *args: "Hi", lambda model: tovi.ToviAgent.with_llm("Bot", "p", "m", 5, home, model),
             "function lacks complete(), which a ToviLlmHandler must define"),
        ]
        handles = live_handles()
        for number, (value, give, message) in enumerate(cases):
            with self.subTest(number=number, message=message):
                with self.assertRaises(TypeError) as raised:
                    give(value)
                self.assertEqual(str(raised.exception), message)
        self.assertEqual(live_handles(), handles)  # nothing was handed to the library
        # A memory store may leave flush and consolidate to the interface (they do nothing).
        with with_memory(handler("Notes", tovi.ToviMemoryHandler, record=True, recall=True)):
            pass

    def test_a_class_or_an_instance_of_the_interface_itself_is_refused_saying_what_to_pass(self):
        home = str(self.workspace)
        agent = self.llm_agent(ScriptedModel())
        interfaces = [
            # (an interface, its required methods, the calls that take a handler of it)
            (tovi.ToviLlmHandler, "complete()",
             [lambda model: tovi.ToviAgent.create("Bot", workspace_home=home, llm=model),
              lambda model: tovi.ToviAgent.with_llm("Bot", "p", "m", 5, home, model)]),
            (tovi.ToviToolHandler, "execute()",
             [lambda tools: tovi.ToviAgent.create("Bot", workspace_home=home, tools=[SPEC], tool_handler=tools)]),
            (tovi.ToviMemoryHandler, "record() and recall()",
             [lambda memory: tovi.ToviAgent.create("Bot", workspace_home=home, memories=["notes"],
                                                   memory_handler=memory)]),
            (tovi.ToviStepHandler, "on_step()", [lambda steps: agent.run_with_events_sync("s", "hi", steps)]),
            (tovi.ToviAgentLoopHandler, "run()", [agent.set_agent_loop_handler]),
        ]
        # The calls that take a handler and have no use for None.
        none_refused = {
            tovi.ToviLlmHandler: [lambda model: tovi.ToviAgent.with_llm("Bot", "p", "m", 5, home, model),
                                  lambda model: tovi.ToviAgent.with_memory_and_llm("Bot", "p", "m", 5, home,
                                                                                   ["notes"], RecordingMemory(), model)],
            tovi.ToviToolHandler: [lambda tools: tovi.ToviAgent.with_tools("Bot", "p", "m", 5, home, [SPEC], tools)],
            tovi.ToviMemoryHandler: [lambda memory: tovi.ToviAgent.with_memory("Bot", "p", "m", 5, home, ["notes"],
                                                                               memory)],
            tovi.ToviAgentLoopHandler: [agent.set_agent_loop_handler],
        }
        handles = live_handles()
        for interface, required, gives in interfaces:
            name = interface.__name__
            # A handler class that defines every method: right, were it given as an instance.
            handler = type("Handler", (interface,),
                           {key: lambda self, *args: None for key in vars(interface) if key[0] != "_"})
            subclass = f"pass an instance of a subclass of {name} that defines {required}"
            cases = [
                (handler, f"got the class Handler where a {name} instance is expected: "
                          f"pass an instance, such as Handler()"),
                (interface(), f"got an instance of the interface {name} itself: {subclass}"),
                (type("Bare", (interface,), {}),
                 f"got the class Bare where a {name} instance is expected: {subclass}"),
                (interface, f"got the interface {name} itself: {subclass}"),
            ]
            for give in none_refused.get(interface, []):
                with self.subTest(message=f"None as a {name}"):
                    with self.assertRaises(TypeError) as raised:
                        give(None)
                    self.assertEqual(str(raised.exception), f"got None where a {name} instance is expected: {subclass}")
            for give in gives:
                for value, message in cases:
                    with self.subTest(message=message):
                        with self.assertRaises(TypeError) as raised:
                            give(value)
                        self.assertEqual(str(raised.exception), message)
        self.assertEqual(live_handles(), handles)  # nothing was handed to the library


class AwaitableHandlerTest(AgentTestCase):
    async def test_handler_methods_that_return_awaitables_fail_that_call_with_a_clear_text(self):
        class AsyncModel(tovi.ToviLlmHandler):
            async def complete(self, model, messages_json, tools_json):
                return "never seen"

        class AsyncTools(tovi.ToviToolHandler):
            async def execute(self, tool_name, arguments_json, agent_dir, workspace_dir, sessions_dir):
                return "never seen"

        async def on_step(step):
            pass

        rule = ("returned coroutine object instead of a value: handler methods run on the agent's worker "
                "thread and must return their value")
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            agent = self.llm_agent(AsyncModel())
            result = await agent.run_with_events("s1", "Hi", on_step)
            self.assertIn(f"Callback interface failure: TypeError: ToviLlmHandler.complete {rule}", result.content)
            self.assertIn("asyncio.run_coroutine_threadsafe", result.content)

            model = ScriptedModel(response(tool_calls=[native_call("weather", {"city": "Oslo"})]), "Done.")
            agent = self.llm_agent(model, tools=[SPEC], tool_handler=AsyncTools())
            self.assertEqual(await agent.run("s2", "Weather?"), "Done.")
            tool_message = [m for m in model.requests[-1][1] if m["role"] == "Tool"][0]
            self.assertTrue(tool_message["content"].startswith(
                f"Callback interface failure: TypeError: ToviToolHandler.execute {rule}"), tool_message)
            gc.collect()
        self.assertEqual([str(w.message) for w in caught if "never awaited" in str(w.message)], [])


# The self-call runs in a child process, so that a hang would end with the child's timeout rather
# than with a test run that never returns.
SELF_CALL = textwrap.dedent("""
    import asyncio, sys
    import tovi

    class Model(tovi.ToviLlmHandler):
        def __init__(self, answer):
            self.answer, self.agent, self.other, self.seen = answer, None, None, []

        def complete(self, model, messages_json, tools_json):
            if self.agent is not None:
                attempts = [
                    ("run_sync", lambda: self.agent.run_sync("inner", "hi")),
                    ("run", lambda: asyncio.run(self.agent.run("inner", "hi"))),
                    ("run_with_trace_sync", lambda: self.agent.run_with_trace_sync("inner", "hi")),
                    ("run_with_events_sync", lambda: self.agent.run_with_events_sync("inner", "hi", print)),
                ]
                for name, attempt in attempts:
                    try:
                        attempt()
                        self.seen.append(name + ": no error")
                    except RuntimeError as error:
                        self.seen.append(name + ": " + str(error))
                self.seen.append("other agent: " + self.other.run_sync("inner", "hi"))
            return self.answer

    workspace = sys.argv[1]
    model = Model("outer answer")
    other = tovi.ToviAgent.with_llm("Other", "p", "m", 5, workspace, Model("from the other agent"))
    with tovi.ToviAgent.with_llm("Bot", "p", "m", 5, workspace, model) as agent:
        model.agent, model.other = agent, other
        print(agent.run_sync("outer", "hi"))
        model.agent = None

        def on_step(step):
            try:
                agent.run_sync("inner", "from a step")
                model.seen.append("step: no error")
            except RuntimeError as error:
                model.seen.append("step: " + str(error))

        agent.run_with_events_sync("outer", "again", on_step)
    for line in model.seen:
        print(line)
""")


class SelfCallTest(AgentTestCase):
    def test_a_run_of_the_same_agent_from_inside_its_callback_raises_instead_of_hanging(self):
        done = subprocess.run([sys.executable, "-c", SELF_CALL, str(self.workspace)], env=dict(os.environ),
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[0], "outer answer")
        rule = (" was called from inside a callback of the same agent: callbacks run on the agent's worker "
                "thread, which serves one request at a time, so this run could never start")
        for line, name in zip(lines[1:5], ("run_sync", "run", "run_with_trace_sync", "run_with_events_sync")):
            self.assertTrue(line.startswith(f"{name}: ToviAgent.{name}{rule}"), line)
        self.assertEqual(lines[5], "other agent: from the other agent")  # another agent is fine
        self.assertGreater(len(lines), 6)
        for line in lines[6:]:  # one line per step of the second run
            self.assertTrue(line.startswith(f"step: ToviAgent.run_sync{rule}"), line)


if __name__ == "__main__":
    unittest.main()
