// The six `ToviWorkflowRuntime` methods, clone and free.
//
// A method only stores its texts, the runtime reference and the sender's side of the request for
// the calling thread's current work (`current_lock_owner()`: the turn of a host callback that calls
// it) in a pending call. At the first poll, on the polling thread: once the worker has built its
// engine, a request that only reads (list workflows, list runs, inspect) is answered right there
// from the files as last saved, never waiting behind a drive; any other request is sent for that
// work under the runtime's sender mutex, and the call then waits for the worker's reply, which
// wakes it from the worker thread. A call freed before its first poll sends nothing; one cancelled
// or freed while waiting gives its request up (serving_work.h): its sender's wait ends at once, and
// the worker still serves the request, as a call from a host thread, and drops the reply. The
// runtime reference is released in the poll that finishes the call (or when the call is dropped),
// after the call has given its request up: the last reference ends the worker, and no wait may be
// left on what goes with it.
// A call that cannot start (an argument that does not decode, a fault such as running out of
// memory) completes at its first poll with code 2 and the error's text.
// Failures to reach the worker complete with code 0 and an error object:
//   {"error":"Worker error: request mutex poisoned"}          nothing was sent
//   {"error":"Worker error: workflow worker has stopped"}     the worker has ended
//   {"error":"Worker error: workflow worker dropped reply channel"}
//   {"error":"Worker error: workflow worker is busy with the call this request was made from; ..."}
//                                                             the worker serves a request whose host
//                                                             callbacks made this call: nothing sent
//   {"error":"Worker error: workflow worker is busy with a call that waits for this request; ..."}
//                                                             the request under way waits for this
//                                                             call through a chain of the process's
//                                                             waits (locks, other workers): nothing sent
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bindings/buffer.h"
#include "bindings/call_status.h"
#include "bindings/pending_call.h"
#include "bindings/serve_workflow_request.h"
#include "bindings/tovi_workflow_runtime.h"
#include "bindings/tovi_workflow_runtime_exports.h"
#include "bindings/value_reader.h"
#include "core/workflow/workflow_request.h"

using namespace tovi;
using namespace tovi::bindings;

namespace {

constexpr std::string_view kRequestMutexPoisonedText = "Worker error: request mutex poisoned";
constexpr std::string_view kWorkflowWorkerStoppedText = "Worker error: workflow worker has stopped";
constexpr std::string_view kWorkflowReplyDroppedText = "Worker error: workflow worker dropped reply channel";
constexpr std::string_view kWorkflowWorkerBusyText =
    "Worker error: workflow worker is busy with the call this request was made from; a host callback cannot "
    "wait for the runtime serving it";
constexpr std::string_view kWorkflowWorkerWaitsText =
    "Worker error: workflow worker is busy with a call that waits for this request; waiting would never end";

// `Build` makes the method's request around its reply slot (called once, at the first poll).
template <typename Build>
class WorkflowCallBody final : public PendingBody<OwnedBuffer> {
 public:
  WorkflowCallBody(ObjectRef<ToviWorkflowRuntime> runtime, Build build)
      : runtime_(std::move(runtime)), sent_by_(sent_by_current_work()), build_(std::move(build)) {}

  ~WorkflowCallBody() override { give_up(sent_by_); }

  Poll<OwnedBuffer> poll(const Waker& waker) override {
    if (!reply_) {
      auto [sender, receiver] = make_one_shot<std::string>();
      WorkflowWorkerRequest request = build_(std::move(sender));
      const WorkflowWorkerShared& shared = runtime_->shared();
      if (std::shared_ptr<const WorkflowReadSide> files = shared.read_side()) {
        if (std::optional<std::string> read = answer_read_request(*files, request)) return finish(std::move(*read));
      }
      caller_of(request) = sent_by_;
      switch (shared.serving.queue(*sent_by_)) {
        case WaitVerdict::Waits: break;
        case WaitVerdict::ForItsCaller: return finish(core::error_json(kWorkflowWorkerBusyText));
        case WaitVerdict::ForItself: return finish(core::error_json(kWorkflowWorkerWaitsText));
      }
      const SendOutcome sent = runtime_->send(std::move(request));
      if (sent != SendOutcome::Sent) {
        return finish(core::error_json(sent == SendOutcome::Poisoned ? kRequestMutexPoisonedText
                                                                      : kWorkflowWorkerStoppedText));
      }
      reply_.emplace(std::move(receiver));
    }
    std::optional<Received<std::string>> arrived = reply_->poll(waker);
    if (!arrived) return std::nullopt;
    if (!arrived->value) return finish(core::error_json(kWorkflowReplyDroppedText));
    return finish(std::move(*arrived->value));
  }

  void cancelled() override { give_up(sent_by_); }

 private:
  // The call has its answer: its wait ends before the runtime may go (the worker, with what the
  // wait refers to, ends once the last reference has gone).
  Result<OwnedBuffer> finish(std::string reply) {
    give_up(sent_by_);
    runtime_.reset();
    reply_.reset();
    return OwnedBuffer::copy_of(reply);
  }

  ObjectRef<ToviWorkflowRuntime> runtime_;
  SentBy sent_by_;  // given up when the call finishes, is cancelled or its body dropped
  Build build_;
  std::optional<OneShotReceiver<std::string>> reply_;
};

using BodyResult = Result<std::unique_ptr<PendingBody<OwnedBuffer>>>;

template <typename Build>
std::unique_ptr<PendingBody<OwnedBuffer>> call_body(ObjectRef<ToviWorkflowRuntime> runtime, Build build) {
  return std::make_unique<WorkflowCallBody<Build>>(std::move(runtime), std::move(build));
}

// A method with one text argument whose request is `Request{text, reply}`.
template <typename Request>
FfiFutureHandle one_text_call(uint64_t handle, FfiBuffer raw) {
  return start_guarded_call<OwnedBuffer>([&]() -> BodyResult {
    ObjectRef<ToviWorkflowRuntime> runtime = ObjectRef<ToviWorkflowRuntime>::adopt(handle);
    Result<std::string> text = take_host_text(raw);
    if (!text) return std::move(text).take_error();
    return call_body(std::move(runtime), [text = std::move(*text)](WorkflowReply reply) mutable {
      return WorkflowWorkerRequest(Request{std::move(text), std::move(reply)});
    });
  });
}

template <typename Request>
FfiFutureHandle no_argument_call(uint64_t handle) {
  return start_guarded_call<OwnedBuffer>([&]() -> BodyResult {
    return call_body(ObjectRef<ToviWorkflowRuntime>::adopt(handle),
                     [](WorkflowReply reply) { return WorkflowWorkerRequest(Request{std::move(reply)}); });
  });
}

}  // namespace

TOVI_EXPORT uint64_t tovi_py_fn_method_toviworkflowruntime_list_workflows_json(uint64_t runtime) {
  return no_argument_call<ListWorkflowsRequest>(runtime);
}

TOVI_EXPORT uint64_t tovi_py_fn_method_toviworkflowruntime_list_runs_json(uint64_t runtime) {
  return no_argument_call<ListRunsRequest>(runtime);
}

TOVI_EXPORT uint64_t tovi_py_fn_method_toviworkflowruntime_inspect_json(uint64_t runtime, FfiBuffer run_id) {
  return one_text_call<InspectRequest>(runtime, run_id);
}

TOVI_EXPORT uint64_t tovi_py_fn_method_toviworkflowruntime_start_json(uint64_t runtime, FfiBuffer request_json) {
  return one_text_call<StartRequest>(runtime, request_json);
}

TOVI_EXPORT uint64_t tovi_py_fn_method_toviworkflowruntime_resume_json(uint64_t runtime, FfiBuffer run_id) {
  return one_text_call<ResumeRequest>(runtime, run_id);
}

TOVI_EXPORT uint64_t tovi_py_fn_method_toviworkflowruntime_submit_intervention_json(uint64_t runtime, FfiBuffer run_id,
                                                                                   FfiBuffer intervention_id,
                                                                                   FfiBuffer response) {
  return start_guarded_call<OwnedBuffer>([&]() -> BodyResult {
    ObjectRef<ToviWorkflowRuntime> self = ObjectRef<ToviWorkflowRuntime>::adopt(runtime);
    Result<OwnedBuffer> run_buffer = OwnedBuffer::take(run_id);
    Result<OwnedBuffer> intervention_buffer = OwnedBuffer::take(intervention_id);
    Result<OwnedBuffer> response_buffer = OwnedBuffer::take(response);
    Result<std::string> run = host_text(std::move(run_buffer));
    Result<std::string> intervention = host_text(std::move(intervention_buffer));
    // The response is lifted now; when that fails, the texts and the reference go at once and the
    // call completes with the failure at its first poll.
    Result<std::optional<std::string>> answer = lift_arg("response", std::move(response_buffer), read_optional_string);
    if (!run) return std::move(run).take_error();
    if (!intervention) return std::move(intervention).take_error();
    if (!answer) return std::move(answer).take_error();
    return call_body(std::move(self), [run = std::move(*run), intervention = std::move(*intervention),
                                       answer = std::move(*answer)](WorkflowReply reply) mutable {
      return WorkflowWorkerRequest(
          SubmitInterventionRequest{std::move(run), std::move(intervention), std::move(answer), std::move(reply)});
    });
  });
}

TOVI_EXPORT uint64_t tovi_py_fn_clone_toviworkflowruntime(uint64_t runtime, FfiCallStatus*) {
  return clone_object_handle(runtime);
}

TOVI_EXPORT void tovi_py_fn_free_toviworkflowruntime(uint64_t runtime, FfiCallStatus* status) {
  free_object_handle<ToviWorkflowRuntime>(runtime, status);
}
