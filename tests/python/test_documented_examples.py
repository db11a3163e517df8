"""The examples in the package's help run as written: the task and the workflow that
ToviWorkflowRuntime's help shows are taken from its docstring and run to their end."""

import json
import re
import unittest

import tovi

from agent_support import ScriptedModel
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
        task, workflow = documented_blocks(tovi.ToviWorkflowRuntime.__doc__)
        model = ScriptedModel("Owls hunt by night.")
        writer = self.agent("writer", model)
        runtime = self.runtime([writer], [task], [workflow])

        started = json.loads(await runtime.start_json({"workflow_id": "essay", "input": {"topic": "owls"}}))
        self.assertEqual(started["status"], "paused", started)
        self.assertEqual(model.requests[0][1][-1], {"role": "User", "content": "Write about owls"})
        [question] = json.loads(await runtime.inspect_json(started["run_id"]))["pending_interventions"]
        await runtime.submit_intervention_json(started["run_id"], question["id"], "yes")
        resumed = json.loads(await runtime.resume_json(started["run_id"]))
        self.assertEqual(resumed["status"], "completed", resumed)

        values = resumed["context"]["values"]
        self.assertEqual(values["draft"]["content"], "Owls hunt by night.")
        self.assertEqual(values["ok"], {"approved": True, "response": "yes"})
        self.assertEqual(values["go"], {"matched": True})
        self.assertEqual(values["t"], "Owls hunt by night.")  # the transform read the draft, not null
        self.assertEqual(values["j"], {"joined": ["t"]})


if __name__ == "__main__":
    unittest.main()
