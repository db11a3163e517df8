// Raising an intervention: a question put to a person on behalf of one node of a run, by a human
// gate or by a node that its failure policy pauses.
#pragma once

#include <string>

#include "core/workflow/intervention_request.h"
#include "core/workflow/workflow_run_state.h"

namespace tovi::core {

// The intervention reason of a human gate.
inline constexpr const char* kHumanGateReason = "human_gate";

// Appends a pending intervention for the node to the run's pending_interventions and returns it:
// id "int-{now}", created_at a second clock reading, no response.
const InterventionRequest& raise_intervention(WorkflowRunState& state, const std::string& node_id, std::string prompt,
                                              std::string reason);

}  // namespace tovi::core
