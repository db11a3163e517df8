// What travels through an agent's request queue: a run, setting the host's loop handler, or
// clearing it. Each request carries the sending side of its reply: a one-shot slot for the run's
// result, or for the success or error text of a loop-handler change; and, as its last member, its
// sender's side (`QueuedBy`, serving_work.h: for `current_lock_owner()` of the sending thread, a
// host callback's turn or a drive), which the worker takes it up for: served as asked for by the
// sender while the sender waits, as a call from a host thread once it gave up.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "base/result.h"
#include "bindings/callback_interfaces.h"
#include "bindings/one_shot.h"
#include "bindings/serving_work.h"
#include "core/agent/execution_step.h"
#include "core/agent/run_options.h"

namespace tovi::bindings {

struct AgentRunRequest {
  std::string session_id;
  std::string user_message;
  core::AgentRunOptions options;
  core::StepCallback step_callback;  // may be empty
  OneShotSender<core::AgentRunResult> reply;
  QueuedBy caller;
};

struct SetAgentLoopHandlerRequest {
  OneShotSender<Status> reply;
  std::shared_ptr<ToviAgentLoopHandler> handler;
  QueuedBy caller;
};

struct ClearAgentLoopHandlerRequest {
  OneShotSender<Status> reply;
  QueuedBy caller;
};

using AgentWorkerRequest = std::variant<AgentRunRequest, SetAgentLoopHandlerRequest, ClearAgentLoopHandlerRequest>;

// The sender's side of a request.
inline QueuedBy& caller_of(AgentWorkerRequest& request) {
  return std::visit([](auto& kind) -> QueuedBy& { return kind.caller; }, request);
}

}  // namespace tovi::bindings
