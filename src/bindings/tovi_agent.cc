#include "bindings/tovi_agent.h"

namespace tovi::bindings {

ToviAgent::SendOutcome ToviAgent::send(AgentWorkerRequest request) {
  std::optional<AgentWorkerRequest> returned;
  bool locked = request_sender_.with_lock(
      [&](RequestSender<AgentWorkerRequest>& sender) { returned = sender.try_send(std::move(request)); });
  // Whatever was not sent (`request` or `returned`) is released when this function returns.
  if (!locked) return SendOutcome::kPoisoned;
  return returned ? SendOutcome::kStopped : SendOutcome::kSent;
}

void ToviAgent::configure_workflow(WorkflowRegistration registration) {
  // The values replaced (or, when poisoned, the new ones) are released after the unlock.
  (void)registration_.with_lock([&](WorkflowRegistration& current) { std::swap(current, registration); });
}

std::optional<WorkflowRegistration> ToviAgent::registration() {
  std::optional<WorkflowRegistration> copy;
  (void)registration_.with_lock([&](const WorkflowRegistration& current) { copy = current; });
  return copy;
}

}  // namespace tovi::bindings
