// What travels through an agent's request queue: a run, setting the host's loop handler, or
// clearing it. Each request carries the sending side of its reply: a one-shot slot for the run's
// result, or for the success or error text of a loop-handler change; and the work that sent it
// (`current_lock_owner()` of the sending thread: a host callback's turn, a drive), which the worker
// serves it for (serving_work.h).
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
  SentBy caller;
};

struct SetAgentLoopHandlerRequest {
  OneShotSender<Status> reply;
  std::shared_ptr<ToviAgentLoopHandler> handler;
  SentBy caller;
};

struct ClearAgentLoopHandlerRequest {
  OneShotSender<Status> reply;
  SentBy caller;
};

using AgentWorkerRequest = std::variant<AgentRunRequest, SetAgentLoopHandlerRequest, ClearAgentLoopHandlerRequest>;

// The work that sent a request.
inline SentBy& caller_of(AgentWorkerRequest& request) {
  return std::visit([](auto& kind) -> SentBy& { return kind.caller; }, request);
}

}  // namespace tovi::bindings
