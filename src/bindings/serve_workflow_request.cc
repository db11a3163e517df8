/*
 * Answers workflow worker requests as JSON text. One answer overload per request kind calls the
 * runtime and serializes its result. reply_text turns an error result or a thrown fault into an
 * error object, and deliver_workflow_reply hands the text to the request's slot through call_host.
 * The read-only kinds can also be answered from a WorkflowReadSide, whose list-workflows reply is
 * rendered once when read_side_of builds it.
 */
#include "bindings/serve_workflow_request.h"

#include <utility>

#include "bindings/call_status.h"
#include "bindings/host_call.h"
#include "core/workflow/workflow_documents.h"
#include "core/workflow/workflow_request.h"

namespace tovi::bindings {
namespace {

using core::WorkflowRuntime;

// Shared by the runtime path and the read-side path, so both give the same bytes for the same
// stored runs.
Result<std::string> list_runs_reply(const core::WorkflowStore& store) {
  Result<std::vector<core::WorkflowRunState>> runs = store.list_runs();
  if (!runs) return std::move(runs).take_error();
  return core::run_list_json(*runs);
}

Result<std::string> inspect_reply(const core::WorkflowStore& store, std::string_view run_id) {
  Result<core::WorkflowRunState> state = core::inspect_run(store, run_id);
  if (!state) return std::move(state).take_error();
  return core::run_state_json(*state);
}

Result<std::string> answer(WorkflowRuntime& runtime, ListWorkflowsRequest&) {
  return core::workflow_definition_list_json(runtime.list_workflows());
}

Result<std::string> answer(WorkflowRuntime& runtime, ListRunsRequest&) { return list_runs_reply(runtime.store()); }

Result<std::string> answer(WorkflowRuntime& runtime, InspectRequest& inspect) {
  return inspect_reply(runtime.store(), inspect.run_id);
}

Result<std::string> answer(WorkflowRuntime& runtime, StartRequest& start) {
  // The request document is parsed first; a malformed one returns its parse error without starting
  // anything. Its input is then moved into the runtime.
  Result<core::WorkflowRequest> request = core::read_workflow_request_document(start.request_json);
  if (!request) return std::move(request).take_error();
  Result<core::WorkflowResponse> response = runtime.start(request->workflow_id, std::move(request->input));
  if (!response) return std::move(response).take_error();
  return core::workflow_response_to_json(*response);
}

Result<std::string> answer(WorkflowRuntime& runtime, ResumeRequest& resume) {
  Result<core::WorkflowResponse> response = runtime.resume(resume.run_id);
  if (!response) return std::move(response).take_error();
  return core::workflow_response_to_json(*response);
}

Result<std::string> answer(WorkflowRuntime& runtime, SubmitInterventionRequest& submit) {
  Result<core::WorkflowRunState> state =
      runtime.submit_intervention(submit.run_id, submit.intervention_id, std::move(submit.response));
  if (!state) return std::move(state).take_error();
  return core::run_state_json(*state);
}

// The reply text of `answer()`: its document, or the error object.
template <typename Answer>
std::string reply_text(Answer&& answer) {
  // The try covers the visit, the runtime call and serialization, so a fault in any of them
  // becomes an error reply instead of ending the worker.
  try {
    Result<std::string> reply = std::forward<Answer>(answer)();
    // The error object is written under the same rule as the documents.
    if (!reply) return core::error_json(reply.error());
    return std::move(reply).value();
  } catch (...) {
    // A fault is contained to its request, which answers the fault's text.
    return core::error_json(current_fault_text());
  }
}

}  // namespace

std::string answer_workflow_request(WorkflowRuntime& runtime, WorkflowWorkerRequest& request) {
  // std::visit chooses the answer overload by the request's alternative, so every kind in
  // WorkflowWorkerRequest needs an overload here.
  return reply_text([&] { return std::visit([&](auto& kind) { return answer(runtime, kind); }, request); });
}

WorkflowReadSide read_side_of(const WorkflowRuntime& runtime) {
  // The workflow list is rendered once, here. Later list-workflows answers from this read side
  // return this stored text, an error object included, without asking the runtime again.
  return WorkflowReadSide{runtime.store(),
                          reply_text([&] { return core::workflow_definition_list_json(runtime.list_workflows()); })};
}

std::optional<std::string> answer_read_request(const WorkflowReadSide& files, WorkflowWorkerRequest& request) {
  // Returns a copy of the stored text.
  if (std::holds_alternative<ListWorkflowsRequest>(request)) return files.workflows_reply;
  if (std::holds_alternative<ListRunsRequest>(request)) return reply_text([&] { return list_runs_reply(files.store); });
  if (auto* inspect = std::get_if<InspectRequest>(&request)) {
    return reply_text([&] { return inspect_reply(files.store, inspect->run_id); });
  }
  // Start, resume and submit-intervention need the runtime, so the caller must serve them on the
  // worker instead.
  return std::nullopt;
}

void deliver_workflow_reply(WorkflowWorkerRequest& request, std::string reply) {
  // The send's result is discarded, so a slot whose waiter is gone drops the text. Waking the
  // waiter may run host code on this thread, which is why the send goes through call_host.
  call_host([&] { (void)std::move(reply_of(request)).send(std::move(reply)); });
}

void serve_workflow_request(WorkflowRuntime& runtime, WorkflowWorkerRequest& request) {
  // The answer is computed in full, including any drive of a start or resume, before delivery
  // begins.
  deliver_workflow_reply(request, answer_workflow_request(runtime, request));
}

}  // namespace tovi::bindings
