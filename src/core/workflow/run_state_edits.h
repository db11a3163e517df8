// The one way a drive changes its run state, and small look-ups on a run.
//
// A drive keeps the text of its run's state.json and, at each save, writes again only the node
// states and context values marked as changed (RunStateText). The editor is what marks: a node
// state can only be changed through edit_node and a context value only through set_value, which
// mark it before handing it over, so no change can reach the file unmarked. The members every
// save writes afresh (status, updated_at, the pending interventions, failed_nodes) have plain
// setters. The drive reads its state through state() and holds no other way to change it.
// (examples compiled in tests/core/workflow/header_examples_test.cc)
//
//   RunStateEditor run(state, writer);
//   if (NodeRunState* review = run.edit_node("review")) review->status = NodeRunStatus::Running;
//   run.set_value("review", json::Value("approved"));
//   run.set_status(WorkflowRunStatus::Paused);
//
// An editor borrows the state and the writer and must not outlive them; like the drive, it runs on
// one thread. The state's node-state map must not gain or lose entries while an editor lives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/time_ns.h"
#include "core/workflow/run_state_text.h"
#include "core/workflow/workflow_run_state.h"

namespace tovi::core {

class RunStateEditor {
 public:
  // The writer follows the changes from now on: it takes as unchanged what was not marked.
  RunStateEditor(WorkflowRunState& state, RunStateText& writer);

  const WorkflowRunState& state() const { return state_; }

  // The state of the node to change (nullptr when it has none), marked as changed until the next
  // save: a change after that save edits the node again.
  NodeRunState* edit_node(std::string_view node_id);
  // The context value under `key` becomes `value` (replacing an earlier one), marked as changed.
  void set_value(const std::string& key, json::Value value);

  void set_status(WorkflowRunStatus status) { state_.status = status; }
  void set_updated_at(u128 time) { state_.updated_at = time; }
  std::vector<InterventionRequest>& pending_interventions() { return state_.pending_interventions; }
  // Appends a pending intervention for the node (see raise_intervention) and returns it.
  const InterventionRequest& raise_intervention(const std::string& node_id, std::string prompt, std::string reason);
  // Appends the node to failed_nodes unless it is listed already.
  void add_failed_node(const std::string& node_id);

  // The ids of the nodes handed out by edit_node since the last clear, in the order of the edits
  // (repeats kept): for those who follow node changes as well (the driver's frontier). They point
  // into the state's node-state map.
  const std::vector<std::string_view>& edited_nodes() const { return edited_nodes_; }
  void clear_edited_nodes() { edited_nodes_.clear(); }

 private:
  WorkflowRunState& state_;
  RunStateText& writer_;
  std::vector<std::string_view> edited_nodes_;
};

// The node's state, or nullptr.
const NodeRunState* find_node_state(const WorkflowRunState& state, std::string_view node_id);

// Whether an intervention of the run still waits for an answer.
bool has_pending_intervention(const WorkflowRunState& state);

// "Workflow node '{}' not found."
std::string node_not_found_message(std::string_view node_id);

}  // namespace tovi::core
