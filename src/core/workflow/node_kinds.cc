// The part of a node attempt that differs by node kind.
#include <utility>

#include "base/swept_folders.h"
#include "core/workflow/conditions.h"
#include "core/workflow/run_driver.h"
#include "core/workflow/run_interventions.h"
#include "core/workflow/run_state_edits.h"
#include "core/workflow/task_prompt.h"

namespace tovi::core {
namespace {

// The task's input: its bindings resolved in the context values, or else the run input.
json::Value task_input(const TaskDefinition& task, const json::Object& values) {
  // With bindings, each name gets a copy of the value at its path, or null when the path leads
  // nowhere, so every binding name is present. For example, bindings {topic: input.topic} over
  // values {input: {topic: "x"}} give {topic: "x"}. Without bindings, the whole run input is
  // copied, or an empty object is used when there is none.
  if (!task.input_bindings.empty()) {
    json::Value input = json::Value::object();
    for (const auto& [name, path] : task.input_bindings) {
      const json::Value* found = find_context_path(values, path);
      input.set(name, found ? *found : json::Value());
    }
    return input;
  }
  auto run_input = values.find("input");
  return run_input == values.end() ? json::Value::object() : run_input->second;
}

}  // namespace

// Dispatches on the node kind. A returned error stops the drive, while an AttemptFailure result is
// a failed attempt that execute_node retries or handles by policy.
Result<NodeKindResult> RunDriver::run_node_kind(const WorkflowDefinition& /*definition*/, RunStateEditor& run,
                                                const WorkflowNodeDefinition& node, const TaskDefinition* task,
                                                uint64_t attempt, const std::string& session_id) {
  const WorkflowRunState& state = run.state();
  const json::Object& values = state.context.values;
  if (std::holds_alternative<TaskNode>(node.kind)) return run_task_node(state, node, task, attempt, session_id);

  if (const auto* decision = std::get_if<DecisionNode>(&node.kind)) {
    // A decision never fails; its {"matched": ...} output is stored like any other output.
    return NodeKindResult(decision_output(values, decision->condition));
  }

  if (const auto* transform = std::get_if<TransformNode>(&node.kind)) {
    json::Value input;
    // With an input key, a path that leads nowhere leaves the input null instead of failing.
    // Without a key, the transform sees all the context values as one object.
    if (transform->input_key) {
      if (const json::Value* found = find_context_path(values, *transform->input_key)) input = *found;
    } else {
      input = json::Value(values);
    }
    Result<json::Value> output = apply_transform(transform->transform_id, input, state.context);
    if (!output.ok()) return NodeKindResult(AttemptFailure{output.error()});
    return NodeKindResult(std::move(output).value());
  }

  if (std::holds_alternative<JoinNode>(node.kind)) {
    json::Value joined = json::Value::array();
    // Lists the activated incoming sources that execute_node recorded for this attempt, in edge
    // order, with a source repeated once per fired edge.
    if (const NodeRunState* node_state = find_node_state(state, node.id)) {
      for (const std::string& source : node_state->activated_incoming) joined.push_back(json::Value(source));
    }
    json::Value output = json::Value::object();
    output.set("joined", std::move(joined));
    return NodeKindResult(std::move(output));
  }

  // A human gate asks a person and pauses the run; the answer completes the node later.
  const auto& gate = std::get<HumanGateNode>(node.kind);
  run.raise_intervention(node.id, gate.prompt, kHumanGateReason);
  if (NodeRunState* node_state = run.edit_node(node.id)) node_state->status = NodeRunStatus::Paused;
  run.set_status(WorkflowRunStatus::Paused);
  // Returned as a failure so that no output is stored. Because the run is now paused, execute_node
  // reports the question and the pause instead of retrying.
  return NodeKindResult(AttemptFailure{"Human intervention required"});
}

Result<NodeKindResult> RunDriver::run_task_node(const WorkflowRunState& state,
                                                const WorkflowNodeDefinition& node, const TaskDefinition* task,
                                                uint64_t attempt, const std::string& session_id) {
  // A task node without a task fails the whole drive, not just the attempt.
  if (task == nullptr) return fail("Workflow node '" + node.id + "' is missing a task.");
  const json::Object& values = state.context.values;

  json::Value input = task_input(*task, values);
  if (task->input_transform) {
    Result<json::Value> transformed = apply_transform(*task->input_transform, input, state.context);
    if (!transformed.ok()) return NodeKindResult(AttemptFailure{transformed.error()});
    input = std::move(transformed).value();
  }
  // The prompt is rendered from the input after its transform, together with the context values.
  const std::string prompt = render_task_prompt(task->prompt, input, values);
  const TaskRunRequest request{state.workflow_id, state.run_id, node.id, attempt};

  // The node id becomes a folder name, so it is checked before any path is built from it.
  if (!is_plain_folder_name(node.id)) {
    return NodeKindResult(AttemptFailure{"Workflow node '" + node.id + "' is not a valid task workspace name."});
  }
  Result<std::filesystem::path> folder = runtime_.store_.run_task_path(state.run_id, node.id);
  if (!folder.ok()) return NodeKindResult(AttemptFailure{folder.error()});
  // A new attempt's folder is usually new: one mkdir. A folder made here is empty: the agent's run
  // in it need not walk it for stale temporary files.
  Result<bool> made = make_swept_dir(*folder);
  if (!made.ok()) return NodeKindResult(AttemptFailure{"Failed to create workflow task workspace: " + made.error()});

  Result<TaskRunOutput> run = runtime_.task_runner_->execute(*task, request, *folder, prompt);
  if (!run.ok()) return NodeKindResult(AttemptFailure{run.error()});

  json::Value output = std::move(run->output);
  if (task->output_transform) {
    Result<json::Value> transformed = apply_transform(*task->output_transform, output, state.context);
    if (!transformed.ok()) return NodeKindResult(AttemptFailure{transformed.error()});
    output = std::move(transformed).value();
  }
  // When the runner's output, after any output transform, is null, the node's output becomes a
  // record of the run instead: its content, agent, session and attempt.
  if (output.is_null()) {
    output = json::Value::object();
    output.set("content", json::Value(std::move(run->content)));
    output.set("agent_id", json::Value(std::move(run->agent_id)));
    output.set("session_id", json::Value(session_id));
    output.set("attempt", json::Value(attempt));
  }
  return NodeKindResult(std::move(output));
}

}  // namespace tovi::core
