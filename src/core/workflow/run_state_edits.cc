#include "core/workflow/run_state_edits.h"

#include <algorithm>

namespace tovi::core {

NodeRunState* find_node_state(WorkflowRunState& state, std::string_view node_id) {
  auto it = state.node_states.find(std::string(node_id));
  return it == state.node_states.end() ? nullptr : &it->second;
}

bool has_pending_intervention(const WorkflowRunState& state) {
  return std::any_of(state.pending_interventions.begin(), state.pending_interventions.end(),
                     [](const InterventionRequest& i) { return i.status == InterventionStatus::Pending; });
}

void add_failed_node(WorkflowRunState& state, const std::string& node_id) {
  if (std::find(state.failed_nodes.begin(), state.failed_nodes.end(), node_id) == state.failed_nodes.end()) {
    state.failed_nodes.push_back(node_id);
  }
}

std::string node_not_found_message(std::string_view node_id) {
  return "Workflow node '" + std::string(node_id) + "' not found.";
}

}  // namespace tovi::core
