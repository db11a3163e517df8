"""Workflow runs keep to their own folders, through the package as a host uses it: ids holding NUL
reach no file, a copied run folder is not resumed into its original, a start input too deep to read
back is refused, and a task whose agent runs out of iterations fails."""

import json
import shutil

from test_workflow_runtime import DRAFT, GATED, WorkflowTestCase, ScriptedModel


def folder_bytes(folder):
    """Every entry under the folder: a file's bytes, or None for a folder."""
    return {str(p.relative_to(folder)): (p.read_bytes() if p.is_file() else None) for p in folder.rglob("*")}


class RunFoldersTest(WorkflowTestCase):
    async def test_ids_holding_nul_and_copied_runs_touch_no_other_run(self):
        writer = self.agent("writer", ScriptedModel("A draft."))
        runtime = self.runtime([writer], [DRAFT], [GATED])
        run_id = json.loads(await runtime.start_json({"workflow_id": "gated", "input": {"topic": "x"}}))["run_id"]
        runs = self.run_folder(run_id).parent
        shutil.copytree(runs / run_id, runs / "wf-copy")
        before = folder_bytes(runs.parent.parent)

        for bad in (run_id + "\0", "..\0", "\0"):
            refused = {"error": f"Workflow run id '{bad}' is not a valid run folder name."}
            self.assertEqual(json.loads(await runtime.inspect_json(bad)), refused)
            self.assertEqual(json.loads(await runtime.resume_json(bad)), refused)
            self.assertEqual(json.loads(await runtime.submit_intervention_json(bad, "int-1", "yes")), refused)
        self.assertEqual(json.loads(await runtime.resume_json("wf-copy")),
                         {"error": f"Workflow run id 'wf-copy' does not match the run id '{run_id}' stored in "
                                   "its state."})
        self.assertEqual(folder_bytes(runs.parent.parent), before)

    async def test_an_input_too_deep_to_read_back_is_refused(self):
        runtime = self.runtime([], [], [{"id": "w", "name": "W", "nodes": [{"id": "g", "kind": "human_gate",
                                                                            "prompt": "ok?"}]}])
        deep = "[" * 125 + "]" * 125
        reply = json.loads(await runtime.start_json('{"workflow_id":"w","input":' + deep + "}"))
        self.assertEqual(reply, {"error": "Workflow input is nested too deeply to be stored: at most 124 levels of "
                                          "arrays and objects."})
        self.assertEqual(await runtime.list_runs_json(), "[]")
        fits = "[" * 124 + "]" * 124
        run_id = json.loads(await runtime.start_json('{"workflow_id":"w","input":' + fits + "}"))["run_id"]
        self.assertEqual(json.loads(await runtime.inspect_json(run_id))["status"], "paused")
        self.assertEqual([run["run_id"] for run in json.loads(await runtime.list_runs_json())], [run_id])

    async def test_a_task_whose_agent_runs_out_of_iterations_fails(self):
        model = ScriptedModel()
        writer = self.llm_agent(model, name="writer", max_iterations=0)
        runtime = self.runtime([writer], [DRAFT], [{"id": "w", "name": "W", "nodes": [
            {"id": "d", "kind": "task", "task_id": "draft", "retry_policy": {"max_attempts": 2}}]}])
        reply = json.loads(await runtime.start_json({"workflow_id": "w", "input": {"topic": "x"}}))
        self.assertEqual(reply["status"], "completed_with_failures")
        self.assertNotIn("essay", reply["context"]["values"])
        failures = [e for e in reply["events"] if e["type"] in ("node_retry_scheduled", "node_failed")]
        self.assertEqual(failures, [
            {"type": "node_retry_scheduled", "node_id": "d", "attempt": 1, "error": "Max iterations reached."},
            {"type": "node_failed", "node_id": "d", "error": "Max iterations reached."}])
        self.assertEqual(model.requests, [])
