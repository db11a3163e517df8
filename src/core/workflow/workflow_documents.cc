/*
 * Reads the runtime's JSON documents into records and writes its list answers. Each read_*
 * function passes the record's own from_json result through labelled, which names the document
 * only when reading fails. The two list writers produce compact arrays.
 */
#include "core/workflow/workflow_documents.h"

#include "core/workflow/workflow_tables.h"

#include <utility>

namespace tovi::core {
namespace {

template <typename T>
Result<T> labelled(Result<T> read, std::string_view label) {
  // A successful read passes through untouched. Only an error is rewrapped: label "workflow
  // request" with message "missing field" gives "Invalid workflow request JSON: missing field".
  if (read.ok()) return read;
  return fail(invalid_json_message(label, read.error()));
}

}  // namespace

std::string invalid_json_message(std::string_view label, std::string_view message) {
  std::string text = "Invalid ";
  text.append(label).append(" JSON: ").append(message);
  return text;
}

std::string serialize_failure_message(std::string_view label, std::string_view message) {
  std::string text = "Failed to serialize ";
  text.append(label).append(": ").append(message);
  return text;
}

Result<TaskDefinition> read_task_document(std::string_view text) {
  return labelled(TaskDefinition::from_json(text), kWorkflowTaskLabel);
}

Result<WorkflowDefinition> read_workflow_document(std::string_view text) {
  return labelled(WorkflowDefinition::from_json(text), kWorkflowDefinitionLabel);
}

Result<WorkflowRequest> read_workflow_request_document(std::string_view text) {
  return labelled(WorkflowRequest::from_json(text), kWorkflowRequestLabel);
}

Result<std::string> workflow_definition_list_json(const std::vector<const WorkflowDefinition*>& definitions) {
  // Each definition is first turned into its own text, so the result is an array of strings, not
  // an array of objects. If that conversion fails, its error is returned as it stands, with no
  // label added.
  Result<std::vector<std::string>> texts = workflow_definitions_to_json(definitions);
  if (!texts.ok()) return std::move(texts).take_error();
  return json::write_with(*texts, json::list_of(json::string_codec()), json::Style::Compact);
}

Result<std::string> run_list_json(const std::vector<WorkflowRunState>& states) {
  // Unlike the definition list, run states are written inline as objects through the run state
  // table's codec, in the order given.
  return json::write_with(states, json::list_of(workflow_run_state_table().codec()), json::Style::Compact);
}

Result<std::string> run_state_json(const WorkflowRunState& state) { return state.to_json(); }

}  // namespace tovi::core
