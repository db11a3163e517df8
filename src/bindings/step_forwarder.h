// The step forwarder: a `StepCallback` that hands every step of a run to the host's
// `ToviStepHandler` at the moment it is recorded, synchronously on the worker thread.
//
// A step callback has no error path: a failed `on_step` is dropped and the run goes on.
#pragma once

#include <memory>

#include "bindings/callback_interfaces.h"
#include "core/agent/execution_step.h"

namespace tovi::bindings {

// The exported form of a step: the same four fields.
ToviExecutionStep to_tovi_step(core::ExecutionStep step);

// Calls `handler->on_step` with the step's exported form; a failure is dropped.
void forward_step_event(ToviStepHandler& handler, core::ExecutionStep step);

// A step callback that forwards every step to `handler` (which it keeps alive).
core::StepCallback make_step_forwarder(std::shared_ptr<ToviStepHandler> handler);

}  // namespace tovi::bindings
