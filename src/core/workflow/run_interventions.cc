/*
 * Adds a new pending intervention request for one node to the run state, filled from the run's
 * workflow and run ids, and hands back a reference to the stored entry.
 */
#include "core/workflow/run_interventions.h"

#include <utility>

#include "core/workflow/workflow_clock.h"

namespace tovi::core {

// The returned reference points into pending_interventions and lasts only until that vector next
// grows or is moved. The id and created_at each read the clock separately, so they can differ.
const InterventionRequest& raise_intervention(WorkflowRunState& state, const std::string& node_id, std::string prompt,
                                              std::string reason) {
  InterventionRequest intervention;
  intervention.id = "int-" + u128_to_string(now_unix_nanos());
  intervention.workflow_id = state.workflow_id;
  intervention.run_id = state.run_id;
  intervention.node_id = node_id;
  intervention.prompt = std::move(prompt);
  intervention.reason = std::move(reason);
  intervention.status = InterventionStatus::Pending;
  intervention.created_at = now_unix_nanos();
  state.pending_interventions.push_back(std::move(intervention));
  return state.pending_interventions.back();
}

}  // namespace tovi::core
