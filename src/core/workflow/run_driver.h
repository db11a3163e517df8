// The run driver: the passes that carry one run from its state to the end of a start or resume.
// Internal to the workflow engine (and its tests): the runtime makes one for each drive.
// (examples compiled in tests/core/workflow/header_examples_test.cc)
//
//   RunDriver driver(runtime);
//   Result<WorkflowResponse> response = driver.drive_run(std::move(definition), std::move(state));
//
// A driver borrows the runtime's registries, store, task runner and listener; it must not outlive
// the runtime and runs on the runtime's thread only. The steps change the run state only through
// the driver's editor of it (`edit`, a RunStateEditor), which marks every change for the saves.
// For the definition and editor it works on it indexes the definition and finds each node's state
// once (at its first step) and keeps both while the steps are given the same definition and the
// same editor of the same state; the node-state map must not gain or lose entries meanwhile (a
// drive never adds or removes one). Another definition, editor or state starts both afresh. It
// keeps the buffers of its saves across them.
//
// When every node has a state of its own and every edge into a node comes from a node, the driver
// also keeps the frontier: the pending nodes whose incoming edges all come from finished nodes.
// Only they can be skipped or ready, so the skip walk and the ready set look at them alone, in
// node order, and find what a walk over every node finds. Node states change only through the
// editor, which lists the nodes it handed out (`edited_nodes`); such a node and the nodes its
// edges lead to are looked at again before the frontier is next used.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/workflow/definition_index.h"
#include "core/workflow/run_state_edits.h"
#include "core/workflow/run_work.h"
#include "core/workflow/workflow_runtime.h"

namespace tovi::core {

class RunDriver {
 public:
  // With `work`, the drive answers only if the run's lock is still current after its last write
  // (RunWork::kept); each save of the state asks the lock first (the work guards the thread's
  // writes), and a lost lock fails the save and the drive.
  explicit RunDriver(const WorkflowRuntime& runtime, const RunWork* work = nullptr);

  // Applies answered interventions, skips unreachable nodes, executes ready nodes, until the run
  // has finished or waits for a person; then saves the state. Takes both over.
  Result<WorkflowResponse> drive_run(WorkflowDefinition definition, WorkflowRunState state);

  // The driver's editor of `state`, through which the steps below change it: made at the first
  // call for this state object, the same one afterwards. Its changes are marked for this driver's
  // saves. A call for another state makes a new editor in the old one's place (a reference to the
  // old one then refers to the new) and drops what the driver kept of the old state. The state
  // must live while its editor is in use: until drive_run returns or edit is called for another.
  RunStateEditor& edit(WorkflowRunState& state);

  // Applies every resolved intervention to its node and drops it from the pending list.
  Status apply_resolved_interventions(const WorkflowDefinition& definition, RunStateEditor& run,
                                      std::vector<WorkflowEvent>& events);
  // Skips each pending node whose incoming edges all come from finished nodes and none fired;
  // true when it skipped one.
  Result<bool> skip_unreachable_nodes(const WorkflowDefinition& definition, RunStateEditor& run,
                                      std::vector<WorkflowEvent>& events);
  // Nothing is ready: pauses the run when an intervention waits, else completes it.
  Status finalize_run(RunStateEditor& run, std::vector<WorkflowEvent>& events);

  // One attempt of one node: start, kind's work, outcome (success, retry, failure policy, pause),
  // save.
  Status execute_node(const WorkflowDefinition& definition, RunStateEditor& run, std::vector<WorkflowEvent>& events,
                      std::string_view node_id);

  // The kind-specific work of one attempt. The error ("Workflow node '{}' is missing a task.") ends
  // the node's execution; a failure is an ordinary outcome.
  Result<NodeKindResult> run_node_kind(const WorkflowDefinition& definition, RunStateEditor& run,
                                       const WorkflowNodeDefinition& node, const TaskDefinition* task,
                                       uint64_t attempt, const std::string& session_id);

  // Runs the registered transform ("Unknown transform '{}'." for an id not registered).
  Result<json::Value> apply_transform(std::string_view transform_id, const json::Value& input,
                                      const WorkflowContext& context) const;

  // Appends the event to the run's events.jsonl, adds it to `events`, then tells the listener.
  Status emit_event(std::string_view run_id, std::vector<WorkflowEvent>& events, WorkflowEvent event);

  // Saves the state (state.json, then interventions.json) through the driver's kept buffers.
  Status save_state(const WorkflowRunState& state);

  // Makes every driver walk all nodes for the skip walk and the ready set, as a check of the
  // frontier (for tests).
  static void set_full_walks_for_testing(bool on);

 private:
  // The definition's index and the state of each node by position (null where a node has none).
  struct DriveView {
    const WorkflowDefinition* definition = nullptr;
    RunStateEditor* run = nullptr;
    const WorkflowRunState* state = nullptr;  // run's state when the view was made
    std::unique_ptr<DefinitionIndex> index;
    std::vector<const NodeRunState*> states;
    // The frontier (see above), kept when `incremental`; the editor's edited nodes are those whose
    // state changed since the frontier was last brought up to date.
    bool incremental = false;
    std::set<size_t> frontier;
  };
  // The passes and the final save of drive_run, on the state it took over; the events emitted.
  Result<std::vector<WorkflowEvent>> drive(const WorkflowDefinition& definition, RunStateEditor& run);

  DriveView& view(const WorkflowDefinition& definition, RunStateEditor& run);
  // The state of an incoming edge's source node, or null.
  static const NodeRunState* source_state(const DriveView& view, const IndexedEdge& edge);

  // Where a node stands for the skip walk and the ready set: a pending node with no incoming edge
  // is ready; a pending node whose incoming edges all come from finished nodes is ready when one of
  // them fired, else unreachable; any other node is neither. A node without a state, or a source
  // without one (up to the first source not finished), is an error.
  enum class Standing { Neither, Ready, Unreachable };
  static Result<Standing> standing(DriveView& view, size_t position);
  // The node after `after` (the first when none) that the skip walk and the ready set look at: the
  // next on the frontier, brought up to date first, when it is kept; else the next node.
  static std::optional<size_t> next_candidate(DriveView& view, std::optional<size_t> after);

  // The positions of the ready nodes in definition order (as ready_nodes gives their ids).
  Result<std::vector<size_t>> ready_positions(DriveView& view);

  // The frontier: whether the node at `position` belongs to it; puts it in or takes it out, and
  // the nodes its edges lead to; brings every edited node up to date.
  static bool on_frontier(const DriveView& view, size_t position);
  static void refresh_frontier(DriveView& view, size_t position);
  static void refresh_marked(DriveView& view);

  Result<NodeKindResult> run_task_node(const WorkflowRunState& state, const WorkflowNodeDefinition& node,
                                       const TaskDefinition* task, uint64_t attempt, const std::string& session_id);

  const WorkflowRuntime& runtime_;
  const RunWork* work_;
  DriveView view_;
  StateSaveBuffers saves_;
  std::optional<RunStateEditor> editor_;
};

}  // namespace tovi::core
