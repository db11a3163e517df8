#include <utility>

#include "core/workflow/workflow_runtime.h"

namespace tovi::core {

Result<WorkflowResponse> WorkflowRuntime::resume(std::string_view run_id) {
  if (Status s = check_run_id(run_id); !s.ok()) return std::move(s).take_error();
  Result<WorkflowDefinition> definition = store_.load_workflow(run_id);
  if (!definition.ok()) return std::move(definition).take_error();
  if (Status s = validate_workflow(tasks_, transforms_, *definition); !s.ok()) return std::move(s).take_error();
  Result<WorkflowRunState> state = store_.load_state(run_id);
  if (!state.ok()) return std::move(state).take_error();
  return drive_run(std::move(definition).value(), std::move(state).value());
}

}  // namespace tovi::core
