// The six `ToviAgent` methods, clone and free.
//
// The run methods only store their arguments, the agent reference and the sender's side of the
// request for the calling thread's current work (`current_lock_owner()`: the turn of a host
// callback that calls them) in a pending call; the request is sent for that work at the first
// poll, from the polling thread, and the pending call waits for the worker's answer, which wakes it
// from the worker thread. A pending call freed before its first poll sends nothing. A call
// cancelled or freed while it waits gives its request up (serving_work.h): its sender's wait ends
// at once, and the worker still serves the request, as a call from a host thread, and drops the
// answer. The agent reference is released in the poll that finishes the call (or when the call is
// dropped), after the call has given its request up: the last reference ends the worker, and no
// wait may be left on what goes with it. A run that cannot start (an argument that does not
// decode, a fault such as running out of memory) completes at its first poll with code 2 and the
// error's text.
#include <memory>
#include <optional>
#include <string>

#include "bindings/call_status.h"
#include "bindings/callback_proxy.h"
#include "bindings/pending_call.h"
#include "bindings/records.h"
#include "bindings/send_agent_request.h"
#include "bindings/step_forwarder.h"
#include "bindings/tovi_agent.h"
#include "bindings/tovi_agent_exports.h"
#include "bindings/value_reader.h"
#include "bindings/value_writer.h"

using namespace tovi;
using namespace tovi::bindings;

namespace {

// What a run method gives the host: the reply text alone, or the text with every step.
enum class RunForm { Text, Trace };

class AgentRunBody final : public PendingBody<OwnedBuffer> {
 public:
  AgentRunBody(ObjectRef<ToviAgent> agent, std::string session_id, std::string user_message,
               std::shared_ptr<StepHandlerProxy> step_handler, RunForm form)
      : agent_(std::move(agent)),
        sent_by_(sent_by_current_work()),
        session_id_(std::move(session_id)),
        user_message_(std::move(user_message)),
        step_handler_(std::move(step_handler)),
        form_(form) {}

  ~AgentRunBody() override { give_up(sent_by_); }

  Poll<OwnedBuffer> poll(const Waker& waker) override {
    if (!reply_) {
      core::StepCallback step_callback;
      if (step_handler_) step_callback = make_step_forwarder(std::move(step_handler_));
      RunDelivery delivery = send_run_request(*agent_, sent_by_, std::move(session_id_), std::move(user_message_), {},
                                              std::move(step_callback));
      if (delivery.result) return finish(std::move(*delivery.result));
      reply_ = std::move(delivery.reply);
    }
    std::optional<Received<core::AgentRunResult>> arrived = reply_->poll(waker);
    if (!arrived) return std::nullopt;
    return finish(run_reply(std::move(*arrived)));
  }

  void cancelled() override { give_up(sent_by_); }

 private:
  // The run has its answer: its wait ends before the agent may go (the worker, with what the wait
  // refers to, ends once the last reference has gone).
  Result<OwnedBuffer> finish(core::AgentRunResult result) {
    give_up(sent_by_);
    agent_.reset();
    reply_.reset();
    if (form_ == RunForm::Text) return OwnedBuffer::copy_of(result.content);
    ToviRunResult trace{std::move(result.content), {}};
    trace.steps.reserve(result.steps.size());
    for (core::ExecutionStep& step : result.steps) trace.steps.push_back(to_tovi_step(std::move(step)));
    return lower(trace, write_run_result);
  }

  ObjectRef<ToviAgent> agent_;
  SentBy sent_by_;  // given up when the call finishes, is cancelled or its body dropped
  std::string session_id_;
  std::string user_message_;
  std::shared_ptr<StepHandlerProxy> step_handler_;
  RunForm form_;
  std::optional<OneShotReceiver<core::AgentRunResult>> reply_;
};

FfiFutureHandle start_run(uint64_t agent_handle, FfiBuffer session_id, FfiBuffer user_message,
                          std::optional<FfiCallbackHandle> step_handler, RunForm form) {
  return start_guarded_call<OwnedBuffer>([&]() -> Result<std::unique_ptr<PendingBody<OwnedBuffer>>> {
    ObjectRef<ToviAgent> agent = ObjectRef<ToviAgent>::adopt(agent_handle);
    Result<OwnedBuffer> session_buffer = OwnedBuffer::take(session_id);
    Result<OwnedBuffer> message_buffer = OwnedBuffer::take(user_message);
    std::shared_ptr<StepHandlerProxy> step;
    if (step_handler) step = std::make_shared<StepHandlerProxy>(*step_handler);
    Result<std::string> session = host_text(std::move(session_buffer));
    if (!session) return std::move(session).take_error();
    Result<std::string> message = host_text(std::move(message_buffer));
    if (!message) return std::move(message).take_error();
    return std::unique_ptr<PendingBody<OwnedBuffer>>(std::make_unique<AgentRunBody>(
        std::move(agent), std::move(*session), std::move(*message), std::move(step), form));
  });
}

}  // namespace

TOVI_EXPORT uint64_t tovi_py_fn_method_toviagent_run(uint64_t agent, FfiBuffer session_id, FfiBuffer user_message) {
  return start_run(agent, session_id, user_message, std::nullopt, RunForm::Text);
}

TOVI_EXPORT uint64_t tovi_py_fn_method_toviagent_run_with_events(uint64_t agent, FfiBuffer session_id,
                                                                 FfiBuffer user_message, uint64_t step_handler) {
  return start_run(agent, session_id, user_message, step_handler, RunForm::Trace);
}

TOVI_EXPORT uint64_t tovi_py_fn_method_toviagent_run_with_trace(uint64_t agent, FfiBuffer session_id,
                                                                FfiBuffer user_message) {
  return start_run(agent, session_id, user_message, std::nullopt, RunForm::Trace);
}

TOVI_EXPORT void tovi_py_fn_method_toviagent_configure_workflow(uint64_t agent, FfiBuffer agent_id,
                                                                FfiBuffer capabilities, FfiCallStatus* status) {
  guarded<void>(status, [&]() -> Status {
    ObjectRef<ToviAgent> self = ObjectRef<ToviAgent>::adopt(agent);
    Result<std::string> id = take_host_text(agent_id);
    if (!id) {
      (void)OwnedBuffer::take(capabilities);  // never read
      return std::move(id).take_error();
    }
    Result<std::vector<std::string>> lifted = lift_arg("capabilities", capabilities, read_strings);
    if (!lifted) return std::move(lifted).take_error();
    self->configure_workflow(WorkflowRegistration{std::move(*id), std::move(*lifted)});
    return ok_status();
  });
}

TOVI_EXPORT void tovi_py_fn_method_toviagent_set_agent_loop_handler(uint64_t agent, uint64_t handler,
                                                                    FfiCallStatus* status) {
  guarded<void>(status, [&]() -> Status {
    ObjectRef<ToviAgent> self = ObjectRef<ToviAgent>::adopt(agent);
    change_agent_loop(*self, std::make_shared<AgentLoopHandlerProxy>(handler));
    return ok_status();
  });
}

TOVI_EXPORT void tovi_py_fn_method_toviagent_clear_agent_loop_handler(uint64_t agent, FfiCallStatus* status) {
  guarded<void>(status, [&]() -> Status {
    ObjectRef<ToviAgent> self = ObjectRef<ToviAgent>::adopt(agent);
    change_agent_loop(*self, nullptr);
    return ok_status();
  });
}

TOVI_EXPORT uint64_t tovi_py_fn_clone_toviagent(uint64_t agent, FfiCallStatus*) { return clone_object_handle(agent); }

TOVI_EXPORT void tovi_py_fn_free_toviagent(uint64_t agent, FfiCallStatus* status) {
  free_object_handle<ToviAgent>(agent, status);
}
