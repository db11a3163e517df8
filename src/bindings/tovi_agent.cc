#include "bindings/tovi_agent.h"

namespace tovi::bindings {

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
