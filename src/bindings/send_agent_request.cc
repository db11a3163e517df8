/*
 * Sends run requests and loop-handler changes to an agent's worker, and turns every way a run can
 * go unserved into a finished text result rather than an error. A run first asks the agent's
 * serving state whether its sender may wait, then pairs a one-shot slot with the request and sends
 * it. It hands back either the slot or a text result. send_agent_request then blocks on the slot,
 * and run_reply turns an empty slot into the dropped-reply text.
 */
#include "bindings/send_agent_request.h"

#include "bindings/agent_worker.h"
#include "core/agent/run_outcome.h"

namespace tovi::bindings {
namespace {

core::AgentRunResult text_result(std::string_view text, core::RunOutcome outcome = core::RunOutcome::Unknown) {
  return core::AgentRunResult{std::string(text), {}, outcome};
}

}  // namespace

RunDelivery send_run_request(ToviAgent& agent, const SentBy& sent_by, std::string session_id, std::string user_message,
                             core::AgentRunOptions options, core::StepCallback step_callback) {
  // Checked before anything is sent: a sender the worker is already serving, directly or through a
  // chain of waits, gets a failed run at once instead of a request that could never be served.
  switch (agent.serving().queue(*sent_by)) {
    case WaitVerdict::Waits: break;
    case WaitVerdict::ForItsCaller:
      return RunDelivery{text_result(kAgentWorkerBusyText, core::RunOutcome::Failed), std::nullopt};
    case WaitVerdict::ForItself:
      return RunDelivery{text_result(kAgentWorkerWaitsText, core::RunOutcome::Failed), std::nullopt};
  }
  // The sender half travels inside the request so the worker can answer through it; the receiver
  // stays here.
  auto [sender, receiver] = make_one_shot<core::AgentRunResult>();
  AgentRunRequest run{std::move(session_id), std::move(user_message), std::move(options), std::move(step_callback),
                      std::move(sender), sent_by};
  const SendOutcome sent = agent.send(std::move(run));
  if (sent == SendOutcome::Sent) return RunDelivery{std::nullopt, std::move(receiver)};
  // Poisoned and stopped results keep the default Unknown outcome, while the two wait verdicts
  // above report Failed.
  if (sent == SendOutcome::Poisoned) return RunDelivery{text_result(kRequestMutexPoisonedText), std::nullopt};
  return RunDelivery{text_result(kAgentWorkerStoppedText), std::nullopt};
}

core::AgentRunResult run_reply(Received<core::AgentRunResult> received) {
  if (!received.value) return text_result(kAgentReplyDroppedText);
  return std::move(*received.value);
}

core::AgentRunResult send_agent_request(ToviAgent& agent, std::string session_id, std::string user_message,
                                        core::AgentRunOptions options, core::StepCallback step_callback) {
  RunDelivery delivery = send_run_request(agent, sent_by_current_work(), std::move(session_id),
                                          std::move(user_message), std::move(options), std::move(step_callback));
  if (delivery.result) return std::move(*delivery.result);
  // reply is absent only when result is set, so reaching this line means the request was sent.
  return run_reply(Received<core::AgentRunResult>{delivery.reply->wait()});
}

void change_agent_loop(ToviAgent& agent, std::shared_ptr<ToviAgentLoopHandler> handler) {
  auto [sender, receiver] = make_one_shot<Status>();
  SentBy sent_by = sent_by_current_work();
  AgentWorkerRequest request =
      handler ? AgentWorkerRequest(SetAgentLoopHandlerRequest{std::move(sender), std::move(handler), std::move(sent_by)})
              : AgentWorkerRequest(ClearAgentLoopHandlerRequest{std::move(sender), std::move(sent_by)});
  // A request that was not sent has no one to answer it, so there is nothing to wait for.
  if (agent.send(std::move(request)) != SendOutcome::Sent) return;
  // On an agent worker thread the function returns without waiting for the worker to serve the
  // change.
  if (on_agent_worker_thread()) return;
  // Success, an error answer, or no answer at all: the caller learns nothing of it.
  (void)receiver.wait();
}

}  // namespace tovi::bindings
