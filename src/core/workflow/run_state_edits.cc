/*
 * Routes every change a drive makes to its run state through one place, so the RunStateText writer
 * learns what to write again. edit_node and set_value mark the node or the context value with the
 * writer before handing it over or storing it. Constructing an editor turns on the writer's
 * following, so from then on the writer rewrites only marked entries. The free helpers only read a
 * run state.
 */
#include "core/workflow/run_state_edits.h"

#include <algorithm>
#include <utility>

#include "core/workflow/run_interventions.h"

namespace tovi::core {

// From here on the writer skips any node state or value that was not marked before its next save.
RunStateEditor::RunStateEditor(WorkflowRunState& state, RunStateText& writer) : state_(state), writer_(writer) {
  writer_.follow_changes();
}

NodeRunState* RunStateEditor::edit_node(std::string_view node_id) {
  auto it = state_.node_states.find(std::string(node_id));
  // An unknown node gets no mark and no entry in edited_nodes_.
  if (it == state_.node_states.end()) return nullptr;
  // The map's own key is passed and kept, so the string_views in edited_nodes_ stay valid while
  // the entry remains in the map.
  writer_.mark_node(it->first);
  edited_nodes_.push_back(it->first);
  return &it->second;
}

void RunStateEditor::set_value(const std::string& key, json::Value value) {
  // Marked even for a new key, so the next save writes the added member.
  writer_.mark_value(key);
  state_.context.values.insert_or_assign(key, std::move(value));
}

const InterventionRequest& RunStateEditor::raise_intervention(const std::string& node_id, std::string prompt,
                                                              std::string reason) {
  // The qualified name calls the free function from run_interventions.h, not this member.
  return tovi::core::raise_intervention(state_, node_id, std::move(prompt), std::move(reason));
}

void RunStateEditor::add_failed_node(const std::string& node_id) {
  std::vector<std::string>& failed = state_.failed_nodes;
  // Each id is listed once, in the order of its first failure.
  if (std::find(failed.begin(), failed.end(), node_id) == failed.end()) failed.push_back(node_id);
}

const NodeRunState* find_node_state(const WorkflowRunState& state, std::string_view node_id) {
  auto it = state.node_states.find(std::string(node_id));
  return it == state.node_states.end() ? nullptr : &it->second;
}

bool has_pending_intervention(const WorkflowRunState& state) {
  // Answered requests can stay in the list; only a Pending one counts.
  return std::any_of(state.pending_interventions.begin(), state.pending_interventions.end(),
                     [](const InterventionRequest& i) { return i.status == InterventionStatus::Pending; });
}

std::string node_not_found_message(std::string_view node_id) {
  return "Workflow node '" + std::string(node_id) + "' not found.";
}

}  // namespace tovi::core
