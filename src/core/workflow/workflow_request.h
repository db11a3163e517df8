// The documents around a run that pass between the host and the workflow worker: the start
// request, the run summary that a start or resume answers with, and the error object.
// (examples compiled in tests/core/workflow/header_examples_test.cc)
//
//   Result<WorkflowRequest> r = WorkflowRequest::from_json(R"({"workflow_id":"w"})");  // input {}
//   std::string reply = workflow_response_to_json(response).value();
//   // {"workflow_id":"w","run_id":"wf-1","status":"completed","context":{"values":{...}},"events":[...]}
//   std::string failure = error_json("Workflow 'x' not found.");   // {"error":"Workflow 'x' not found."}
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/workflow/workflow_event.h"
#include "core/workflow/workflow_run_state.h"
#include "json/value.h"

namespace tovi::core {

// JSON: {"workflow_id": text (required), "input": any value} or [workflow_id, input]. Only a
// missing input becomes the empty object; an explicit null stays null.
struct WorkflowRequest {
  std::string workflow_id;
  json::Value input = json::Value::object();

  // One request from a whole JSON text; the error is the reader's message with its position.
  static Result<WorkflowRequest> from_json(std::string_view text);

  friend bool operator==(const WorkflowRequest&, const WorkflowRequest&) = default;
};

// The result of starting or resuming a run. Written only.
struct WorkflowResponse {
  std::string workflow_id;
  std::string run_id;
  WorkflowRunStatus status = WorkflowRunStatus::Pending;
  WorkflowContext context;
  std::vector<WorkflowEvent> events;  // those emitted during this start or resume, in order

  friend bool operator==(const WorkflowResponse&, const WorkflowResponse&) = default;
};

// The compact text of the response, members in declaration order. Writing cannot fail for these
// records; a failure would be "Failed to serialize workflow response: {}".
Result<std::string> workflow_response_to_json(const WorkflowResponse& response);

// The compact error object {"error": message}.
std::string error_json(std::string_view message);

}  // namespace tovi::core
