// Small look-ups and edits on a run that the driver and node execution share.
#pragma once

#include <string>
#include <string_view>

#include "core/workflow/workflow_run_state.h"

namespace tovi::core {

// The node's state, or nullptr.
NodeRunState* find_node_state(WorkflowRunState& state, std::string_view node_id);

// Whether an intervention of the run still waits for an answer.
bool has_pending_intervention(const WorkflowRunState& state);

// Appends the node to failed_nodes unless it is listed already.
void add_failed_node(WorkflowRunState& state, const std::string& node_id);

// "Workflow node '{}' not found."
std::string node_not_found_message(std::string_view node_id);

}  // namespace tovi::core
