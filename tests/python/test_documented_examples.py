"""The examples in the package's help run as written (the task and the workflow that
ToviWorkflowRuntime's help shows are taken from its docstring and run to their end), and what the
help tells a host about the model's view and about values a workflow does not find holds."""

import json
import re
import unittest

import tovi

from agent_support import RecordingTools, ScriptedModel, native_call, response
from test_workflow_runtime import WorkflowTestCase


def documented_blocks(doc):
    """The JSON examples of a docstring: each block that follows a line ending in "::", read as
    JSON once its "#" comments are taken off."""
    blocks = []
    lines = doc.splitlines()
    for number, line in enumerate(lines):
        if not line.rstrip().endswith("::"):
            continue
        block = []
        for text in lines[number + 2:]:  # the line after "::" is blank
            if not text.strip():
                break
            block.append(re.sub(r"#.*$", "", text))
        blocks.append(json.loads("\n".join(block)))
    return blocks


class DocumentedWorkflowTest(WorkflowTestCase):
    async def test_the_documented_task_and_workflow_run_with_every_node_reading_a_value(self):
        task, workflow, intervention = documented_blocks(tovi.ToviWorkflowRuntime.__doc__)
        model = ScriptedModel("Owls hunt by night.")
        writer = self.agent("writer", model)
        runtime = self.runtime([writer], [task], [workflow])

        started = json.loads(await runtime.start_json({"workflow_id": "essay", "input": {"topic": "owls"}}))
        self.assertEqual(started["status"], "paused", started)
        self.assertEqual(model.requests[0][1][-1], {"role": "User", "content": "Write about owls"})
        [question] = json.loads(await runtime.inspect_json(started["run_id"]))["pending_interventions"]
        # The documented intervention is this one: the same members in the same order, the same
        # values but for the ids and the time.
        self.assertEqual(list(question), list(intervention))
        self.assertNotIn("intervention_id", question)
        for member in ("workflow_id", "node_id", "prompt", "reason", "response", "status", "resolved_at"):
            self.assertEqual(question[member], intervention[member], member)
        self.assertEqual((question["id"][:4], question["run_id"]), ("int-", started["run_id"]))
        self.assertIsInstance(question["created_at"], int)
        for method in (tovi.ToviWorkflowRuntime.inspect_json, tovi.ToviWorkflowRuntime.submit_intervention_json):
            self.assertIn('"id"', method.__doc__)
        for member in question:
            self.assertIn(f'"{member}"', tovi.ToviWorkflowRuntime.inspect_json.__doc__)
        await runtime.submit_intervention_json(started["run_id"], question["id"], "yes")
        resumed = json.loads(await runtime.resume_json(started["run_id"]))
        self.assertEqual(resumed["status"], "completed", resumed)

        values = resumed["context"]["values"]
        self.assertEqual(values["draft"]["content"], "Owls hunt by night.")
        self.assertEqual(values["ok"], {"approved": True, "response": "yes"})
        self.assertEqual(values["go"], {"matched": True})
        self.assertEqual(values["t"], "Owls hunt by night.")  # the transform read the draft, not null
        self.assertEqual(values["j"], {"joined": ["t"]})


class WhatTheHelpSaysTest(WorkflowTestCase):
    async def test_the_model_sees_tool_names_and_descriptions_and_the_schemas_in_the_system_message(self):
        spec = tovi.ToviToolSpec("weather", "Weather by city", {"type": "object"})
        model = ScriptedModel(response(tool_calls=[native_call("weather", "not json")]),
                              'Checking: {"tool": "weather"}', '{"tool": "weather", "args": {}}', "Done.")
        tools = RecordingTools()
        agent = self.llm_agent(model, name="Bot", tools=[spec], tool_handler=tools)
        self.assertEqual(await agent.run("s", "Hi"), "Done.")
        _, messages, tools_json = model.requests[0]
        self.assertEqual(tools_json, [{"name": "exec", "description": "Execute shell command safely."},
                                      {"name": "read_file", "description": "Read file content."},
                                      {"name": "weather", "description": "Weather by city"},
                                      {"name": "write_file", "description": "Write content to file."}])
        system = messages[0]["content"].split("\n")
        self.assertEqual(system[:2], ["You are Bot.", "You help. Use tools via JSON calls when needed."])
        [catalogue] = [line for line in system if line.startswith("Available tools: ")]
        catalogue = json.loads(catalogue.removeprefix("Available tools: "))
        self.assertEqual(catalogue["exec"], {"description": "Execute shell command safely.", "parameters": {
            "properties": {"cmd": {"type": "string"}}, "required": ["cmd"], "type": "object"}})
        self.assertEqual(catalogue["write_file"]["parameters"]["required"], ["path", "content"])
        self.assertEqual(catalogue["weather"], {"description": "Weather by city", "parameters": {"type": "object"}})
        self.assertTrue(system[-3].startswith("Agent workspace: "), system)
        self.assertTrue(system[-2].startswith("Current task workspace: "), system)
        # Arguments that are not JSON text reach the tool as a JSON string; none at all as null. A
        # reply that is only a JSON object is a response object without content, not a tool call.
        self.assertEqual([call[1] for call in tools.calls], ['"not json"', "null"])
        self.assertEqual(len(model.requests), 4)

    async def test_a_placeholder_binding_or_input_key_that_finds_nothing_gives_empty_text_or_null(self):
        model = ScriptedModel("Written.")
        writer = self.agent("writer", model)
        task = {"id": "t", "target": {"type": "agent_id", "value": "writer"},
                "prompt": "About [{{ input.nope }}] and [{{ missing.key }}]", "input_bindings": {"x": "no.where"},
                "input_transform": "identity"}
        workflow = {"id": "w", "name": "W", "nodes": [
            {"id": "d", "kind": "task", "task_id": "t"},
            {"id": "i", "kind": "transform", "transform_id": "identity", "input_key": "nowhere"}],
            "edges": [{"from": "d", "to": "i", "transition": {"type": "on_success"}}]}
        runtime = self.runtime([writer], [task], [workflow])
        reply = json.loads(await runtime.start_json({"workflow_id": "w", "input": {}}))
        self.assertEqual(reply["status"], "completed", reply)
        self.assertEqual(model.requests[0][1][-1]["content"], "About [] and []")
        self.assertEqual(reply["context"]["values"]["i"], None)


if __name__ == "__main__":
    unittest.main()
