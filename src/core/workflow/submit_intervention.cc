/*
 * Records a person's answer to one pending intervention of a run. Under the run's work hold it
 * loads the state, marks the matching request resolved with the response and a time stamp, and
 * saves the whole state back.
 */
#include <utility>

#include "core/workflow/run_work.h"
#include "core/workflow/workflow_clock.h"
#include "core/workflow/workflow_runtime.h"

namespace tovi::core {

Result<WorkflowRunState> WorkflowRuntime::submit_intervention(std::string_view run_id,
                                                              std::string_view intervention_id,
                                                              std::optional<std::string> response) {
  if (Status s = check_run_id(run_id); !s.ok()) return std::move(s).take_error();
  // The answer rewrites the state a drive rewrites: it waits for the drive, and a drive for it.
  RunWork work(store_, run_id);
  if (Status held = work.held(); !held.ok()) return std::move(held).take_error();
  Result<WorkflowRunState> loaded = store_.load_state(run_id);
  if (!loaded.ok()) return loaded;
  WorkflowRunState state = std::move(loaded).value();

  InterventionRequest* entry = nullptr;
  // The first request with this id is taken whatever its status, so answering a request that is
  // already resolved replaces its earlier response and resolved_at.
  for (InterventionRequest& intervention : state.pending_interventions) {
    if (intervention.id == intervention_id) {
      entry = &intervention;
      break;
    }
  }
  if (entry == nullptr) {
    return fail("Intervention '" + std::string(intervention_id) + "' not found for run '" + std::string(run_id) +
                "'.");
  }
  entry->response = std::move(response);
  entry->status = InterventionStatus::Resolved;
  entry->resolved_at = now_unix_nanos();
  state.updated_at = now_unix_nanos();

  if (Status s = store_.save_state(run_id, state); !s.ok()) return std::move(s).take_error();
  // The state is already saved when kept() is checked, so an error returned from here does not
  // undo the saved answer.
  if (Status kept = work.kept(); !kept.ok()) return std::move(kept).take_error();
  return state;
}

}  // namespace tovi::core
