// The run driver: the passes that carry one run from its state to the end of a start or resume.
// Internal to the workflow engine (and its tests): the runtime makes one for each drive.
//
//   RunDriver driver(runtime);
//   Result<WorkflowResponse> response = driver.drive_run(std::move(definition), std::move(state));
//
// A driver borrows the runtime's registries, store, task runner and listener; it must not outlive
// the runtime and runs on the runtime's thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/workflow/workflow_runtime.h"

namespace tovi::core {

class RunDriver {
 public:
  explicit RunDriver(const WorkflowRuntime& runtime);

  // Applies answered interventions, skips unreachable nodes, executes ready nodes, until the run
  // has finished or waits for a person; then saves the state. Takes both over.
  Result<WorkflowResponse> drive_run(WorkflowDefinition definition, WorkflowRunState state);

  // Applies every resolved intervention to its node and drops it from the pending list.
  Status apply_resolved_interventions(const WorkflowDefinition& definition, WorkflowRunState& state,
                                      std::vector<WorkflowEvent>& events);
  // Skips each pending node whose incoming edges all come from finished nodes and none fired;
  // true when it skipped one.
  Result<bool> skip_unreachable_nodes(const WorkflowDefinition& definition, WorkflowRunState& state,
                                      std::vector<WorkflowEvent>& events);
  // Nothing is ready: pauses the run when an intervention waits, else completes it.
  Status finalize_run(WorkflowRunState& state, std::vector<WorkflowEvent>& events);

  // One attempt of one node: start, kind's work, outcome (success, retry, failure policy, pause),
  // save.
  Status execute_node(const WorkflowDefinition& definition, WorkflowRunState& state,
                      std::vector<WorkflowEvent>& events, std::string_view node_id);

  // The kind-specific work of one attempt. The error ("Workflow node '{}' is missing a task.") ends
  // the node's execution; a failure is an ordinary outcome.
  Result<NodeKindResult> run_node_kind(const WorkflowDefinition& definition, WorkflowRunState& state,
                                       const WorkflowNodeDefinition& node, const TaskDefinition* task,
                                       uint64_t attempt, const std::string& session_id);

  // Runs the registered transform ("Unknown transform '{}'." for an id not registered).
  Result<json::Value> apply_transform(std::string_view transform_id, const json::Value& input,
                                      const WorkflowContext& context) const;

  // Appends the event to the run's events.jsonl, adds it to `events`, then tells the listener.
  Status emit_event(std::string_view run_id, std::vector<WorkflowEvent>& events, WorkflowEvent event) const;

 private:
  Result<NodeKindResult> run_task_node(const WorkflowRunState& state, const WorkflowNodeDefinition& node,
                                       const TaskDefinition* task, uint64_t attempt, const std::string& session_id);

  const WorkflowRuntime& runtime_;
};

}  // namespace tovi::core
