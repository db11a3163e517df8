/*
 * Defines the tables for reading a start request and writing a run summary. A request needs
 * "workflow_id", and "input" defaults to an empty object. The response is written only: its fields
 * reuse the run state's status and context writers and append each event with
 * write_workflow_event.
 */
#include "core/workflow/workflow_request.h"

#include "base/no_destructor.h"
#include "core/workflow/workflow_tables.h"

namespace tovi::core {


const json::RecordTable<WorkflowRequest>& workflow_request_table() {
  static const NoDestructor table(json::RecordTable<WorkflowRequest>(
      "WorkflowRequest", {json::required("workflow_id", &WorkflowRequest::workflow_id),
                          json::defaulted("input", &WorkflowRequest::input, json::Value::object())}));
  return *table;
}

const json::RecordTable<WorkflowResponse>& workflow_response_table() {
  using R = WorkflowResponse;
  static const NoDestructor table(json::RecordTable<R>(
      "WorkflowResponse",
      {json::required("workflow_id", &R::workflow_id), json::required("run_id", &R::run_id),
       json::write_only<R>([](json::Writer& w, const R& r) { write_run_status_field(w, r.status); }),
       json::write_only<R>([](json::Writer& w, const R& r) { write_context_field(w, r.context); }),
       json::write_only<R>([](json::Writer& w, const R& r) {
         w.key("events");
         w.begin_array();
         // Events go out in stored order inside one array; an empty list gives "events":[].
         for (const WorkflowEvent& event : r.events) write_workflow_event(w, event);
         w.end_array();
       })}));
  return *table;
}

Result<WorkflowRequest> WorkflowRequest::from_json(std::string_view text) {
  return json::read_record_text(text, workflow_request_table());
}

Result<std::string> workflow_response_to_json(const WorkflowResponse& response) {
  return json::write_record_compact(response, workflow_response_table());
}

std::string error_json(std::string_view message) {
  // Built as a JSON value and written by the JSON writer, so quotes or control characters in the
  // message are escaped.
  json::Value error = json::Value::object();
  error.set("error", json::Value(message));
  return json::write_compact(error);
}

}  // namespace tovi::core
