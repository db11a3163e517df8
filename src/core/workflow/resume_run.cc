#include <string>
#include <utility>

#include "core/workflow/run_driver.h"
#include "core/workflow/run_work.h"
#include "core/workflow/workflow_runtime.h"

namespace tovi::core {
namespace {

std::string run_id_mismatch_message(std::string_view requested, std::string_view stored) {
  return "Workflow run id '" + std::string(requested) + "' does not match the run id '" + std::string(stored) +
         "' stored in its state.";
}

}  // namespace

Result<WorkflowResponse> WorkflowRuntime::resume(std::string_view run_id) {
  if (Status s = check_run_id(run_id); !s.ok()) return std::move(s).take_error();
  // Both files are read after any other drive of the run has ended: this one goes on from there.
  RunWork work(store_, run_id);
  if (Status held = work.held(); !held.ok()) return std::move(held).take_error();
  Result<WorkflowDefinition> definition = store_.load_workflow(run_id);
  if (!definition.ok()) return std::move(definition).take_error();
  if (Status s = validate_workflow(tasks_, transforms_, *definition); !s.ok()) return std::move(s).take_error();
  Result<WorkflowRunState> state = store_.load_state(run_id);
  if (!state.ok()) return std::move(state).take_error();
  // The drive writes to the run named in the state: a copied or renamed run folder would write
  // into the run it was copied from.
  if (state->run_id != run_id) return fail(run_id_mismatch_message(run_id, state->run_id));
  return RunDriver(*this, &work).drive_run(std::move(definition).value(), std::move(state).value());
}

}  // namespace tovi::core
