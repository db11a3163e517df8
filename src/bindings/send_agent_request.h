// Sending requests to an agent's worker and getting their answers.
//
// A run request goes through the agent's queue under its sender mutex (held for the send only)
// and is answered through a one-shot slot. Queue faults never fail a run: they come back as its
// content, with no steps:
// - "Worker error: request mutex poisoned": the sender mutex is poisoned; nothing is sent;
// - "Worker error: agent worker has stopped": the worker has ended; the request is released;
// - "Worker error: agent worker dropped reply channel": the worker released the request unanswered;
// - kAgentWorkerBusyText: the worker serves a request that asked, through host callbacks, for the
//   work sending this one, so this one could never be served; nothing is sent and the run fails at
//   once;
// - kAgentWorkerWaitsText: the same for a request under way that waits for the sender through a
//   longer chain of the process's waits (a lock or another worker whose holder waits for the
//   sender: `ServingWork::queue`).
// Each request carries its sender's side (`SentBy`, serving_work.h: normally for
// `current_lock_owner()` of the thread that called the export or drives the workflow), which the
// sender keeps while it waits for the answer.
// Used by the agent's run methods (which wait inside a pending call, and give the request up when
// the call is cancelled or freed) and by workflow workers (which block on the answer and never give
// up).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/callback_interfaces.h"
#include "bindings/one_shot.h"
#include "bindings/serving_work.h"
#include "bindings/tovi_agent.h"
#include "core/agent/execution_step.h"
#include "core/agent/run_options.h"

namespace tovi::bindings {

inline constexpr std::string_view kRequestMutexPoisonedText = "Worker error: request mutex poisoned";
inline constexpr std::string_view kAgentWorkerStoppedText = "Worker error: agent worker has stopped";
inline constexpr std::string_view kAgentReplyDroppedText = "Worker error: agent worker dropped reply channel";
inline constexpr std::string_view kAgentWorkerBusyText =
    "Worker error: agent worker is busy with the call this run was made from; a host callback cannot wait for "
    "its own agent";
inline constexpr std::string_view kAgentWorkerWaitsText =
    "Worker error: agent worker is busy with a call that waits for this run; waiting would never end";

// A sent run request: the slot its answer arrives in, or, when it was not sent, its result.
struct RunDelivery {
  std::optional<core::AgentRunResult> result;
  std::optional<OneShotReceiver<core::AgentRunResult>> reply;
};

// Sends one run request for `sent_by` (a request that is not sent is released here, its step
// callback with it, and its sender's queued wait ends).
RunDelivery send_run_request(ToviAgent& agent, const SentBy& sent_by, std::string session_id, std::string user_message,
                             core::AgentRunOptions options, core::StepCallback step_callback);

// The run's result from what arrived in its slot: the worker's answer, or the dropped-reply text.
core::AgentRunResult run_reply(Received<core::AgentRunResult> received);

// Sends one run request for the calling thread's current work and blocks the thread until its
// answer. Never fails.
core::AgentRunResult send_agent_request(ToviAgent& agent, std::string session_id, std::string user_message,
                                        core::AgentRunOptions options = {}, core::StepCallback step_callback = nullptr);

// Installs the host's loop handler (or, with none, the built-in loop again) and waits until the
// worker has served the request. Nothing is reported: with a poisoned mutex or an ended worker
// the change does not happen (and the handler is released); a worker whose set-up failed answers
// an error, which is dropped. On an agent worker thread the request is sent without waiting.
void change_agent_loop(ToviAgent& agent, std::shared_ptr<ToviAgentLoopHandler> handler);

}  // namespace tovi::bindings
