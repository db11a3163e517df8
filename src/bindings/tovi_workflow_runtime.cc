#include "bindings/tovi_workflow_runtime.h"

#include <optional>

namespace tovi::bindings {

ToviWorkflowRuntime::SendOutcome ToviWorkflowRuntime::send(WorkflowWorkerRequest request) {
  std::optional<WorkflowWorkerRequest> returned;
  bool locked = request_sender_.with_lock(
      [&](RequestSender<WorkflowWorkerRequest>& sender) { returned = sender.try_send(std::move(request)); });
  // Whatever was not sent (`request` or `returned`) is released when this function returns.
  if (!locked) return SendOutcome::kPoisoned;
  return returned ? SendOutcome::kStopped : SendOutcome::kSent;
}

}  // namespace tovi::bindings
