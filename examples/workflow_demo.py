"""The workflow part of the tovi demonstration: a small workflow of two agents driven by scripted
models, with a person's approval in the middle.

    draft (task, agent "writer")  --on_success-->  approve (human gate)  --approved-->  publish (task,
    any agent with the capability "publish")

The run starts, drafts, and pauses at the gate; the person's answer is stored with
submit_intervention_json, and resume_json carries the run on to its end. Every run is kept on disk
under <workspace>/.kelvorinth/workflows/runs/<run id>/.

It runs as part of the whole demonstration (`bash scripts/demo`, examples/demo.py).
"""

import json
from pathlib import Path

import tovi

DRAFT = {"id": "draft", "target": {"type": "agent_id", "value": "writer"},
         "prompt": "Write two lines about {{ input.topic }}.", "output_key": "draft"}
PUBLISH = {"id": "publish", "target": {"type": "capabilities", "value": ["publish"]},
           "prompt": "Publish this text, noting the reviewer said '{{ approve.response }}': {{ draft.content }}"}
WORKFLOW = {
    "id": "newsletter", "name": "Newsletter",
    "nodes": [{"id": "write", "kind": "task", "task_id": "draft"},
              {"id": "approve", "kind": "human_gate", "prompt": "Publish the draft?"},
              {"id": "send", "kind": "task", "task_id": "publish"}],
    "edges": [{"from": "write", "to": "approve", "transition": {"type": "on_success"}},
              {"from": "approve", "to": "send", "transition": {"type": "condition", "value": "approve.approved"}}],
}


class WriterModel(tovi.ToviLlmHandler):
    def complete(self, model, messages_json, tools_json):
        prompt = json.loads(messages_json)[-1]["content"]
        topic = prompt.removeprefix("Write two lines about ").rstrip(".")
        return f"{topic.capitalize()} hunt by night.\nThey hear a mouse under the snow."


class EditorModel(tovi.ToviLlmHandler):
    def complete(self, model, messages_json, tools_json):
        return "Published to 1,024 readers."


def print_events(reply):
    for event in reply["events"]:
        fields = ", ".join(f"{key}={value}" for key, value in event.items() if key != "type")
        print(f"    {event['type']:<22} {fields}")


async def workflow_demo(workspace):
    writer = tovi.ToviAgent.with_llm("writer", "You write short texts.", "scripted-writer", 4, workspace,
                                     WriterModel())
    editor = tovi.ToviAgent.with_llm("Editor", "You publish texts.", "scripted-editor", 4, workspace,
                                     EditorModel())
    editor.configure_workflow("editor", ["publish"])
    # The runtime keeps its agents alive as long as it runs; our own references can go now.
    with writer, editor:
        runtime = tovi.ToviWorkflowRuntime([writer, editor], [DRAFT, PUBLISH], [WORKFLOW], workspace)
    with runtime:
        workflows = [json.loads(text)["id"] for text in json.loads(await runtime.list_workflows_json())]
        print(f"  workflows: {workflows}")

        started = json.loads(await runtime.start_json({"workflow_id": "newsletter", "input": {"topic": "owls"}}))
        run_id = started["run_id"]
        print(f"\n  start {run_id}: {started['status']}")
        print_events(started)
        print(f"  draft: {started['context']['values']['draft']['content']!r}")

        state = json.loads(await runtime.inspect_json(run_id))
        [question] = state["pending_interventions"]
        print(f"\n  the run asks: {question['prompt']!r} (intervention {question['id']})")
        answered = json.loads(await runtime.submit_intervention_json(run_id, question["id"], "Yes, ship it"))
        print(f"  answered 'Yes, ship it': run still {answered['status']}, "
              f"intervention {answered['pending_interventions'][0]['status']}")

        resumed = json.loads(await runtime.resume_json(run_id))
        print(f"\n  resume {run_id}: {resumed['status']}")
        print_events(resumed)
        sent = resumed["context"]["values"]["send"]
        print(f"  send ({sent['agent_id']}, session {sent['session_id']}): {sent['content']!r}")

        runs = json.loads(await runtime.list_runs_json())
        print(f"\n  runs: {[(run['run_id'], run['status']) for run in runs]}")
        folder = Path(workspace) / ".kelvorinth" / "workflows" / "runs" / run_id
        print(f"  files in {folder}: {sorted(path.name for path in folder.iterdir())}")

