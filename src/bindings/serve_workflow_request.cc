#include "bindings/serve_workflow_request.h"

#include <utility>

#include "bindings/call_status.h"
#include "bindings/host_call.h"
#include "core/workflow/workflow_documents.h"
#include "core/workflow/workflow_request.h"

namespace tovi::bindings {
namespace {

using core::WorkflowRuntime;

Result<std::string> answer(WorkflowRuntime& runtime, ListWorkflowsRequest&) {
  return core::workflow_definition_list_json(runtime.list_workflows());
}

Result<std::string> answer(WorkflowRuntime& runtime, ListRunsRequest&) {
  Result<std::vector<core::WorkflowRunState>> runs = runtime.list_runs();
  if (!runs) return std::move(runs).take_error();
  return core::run_list_json(*runs);
}

Result<std::string> answer(WorkflowRuntime& runtime, InspectRequest& inspect) {
  Result<core::WorkflowRunState> state = runtime.inspect(inspect.run_id);
  if (!state) return std::move(state).take_error();
  return core::run_state_json(*state);
}

Result<std::string> answer(WorkflowRuntime& runtime, StartRequest& start) {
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

}  // namespace

std::string answer_workflow_request(WorkflowRuntime& runtime, WorkflowWorkerRequest& request) {
  try {
    Result<std::string> reply = std::visit([&](auto& kind) { return answer(runtime, kind); }, request);
    // The error object is written under the same rule as the documents.
    if (!reply) return core::error_json(reply.error());
    return std::move(reply).value();
  } catch (...) {
    // A fault is contained to its request, which answers the fault's text.
    return core::error_json(current_fault_text());
  }
}

void deliver_workflow_reply(WorkflowWorkerRequest& request, std::string reply) {
  call_host([&] { (void)std::move(reply_of(request)).send(std::move(reply)); });
}

void serve_workflow_request(WorkflowRuntime& runtime, WorkflowWorkerRequest& request) {
  deliver_workflow_reply(request, answer_workflow_request(runtime, request));
}

}  // namespace tovi::bindings
