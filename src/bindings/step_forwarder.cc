/*
 * Wraps the host's step handler as a core step callback: each step is converted to the exported
 * form, handed over at once, and any host failure is dropped.
 */
#include "bindings/step_forwarder.h"

#include <functional>

namespace tovi::bindings {

ToviExecutionStep to_tovi_step(core::ExecutionStep step) {
  return ToviExecutionStep{step.index, std::move(step.phase), std::move(step.kind), std::move(step.detail)};
}

void forward_step_event(ToviStepHandler& handler, core::ExecutionStep step) {
  // No error path reaches the run: the host's failure is dropped.
  (void)handler.on_step(to_tovi_step(std::move(step)));
}

core::StepCallback make_step_forwarder(std::shared_ptr<ToviStepHandler> handler) {
  // The lambda owns the handler, so the handler lives as long as any copy of the shared callback.
  return std::make_shared<const std::function<void(core::ExecutionStep)>>(
      [handler = std::move(handler)](core::ExecutionStep step) { forward_step_event(*handler, std::move(step)); });
}

}  // namespace tovi::bindings
