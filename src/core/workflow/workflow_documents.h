// The JSON documents that a workflow runtime reads from and returns to the host, with the texts by
// which a document that cannot be read or written is reported:
//   "Invalid {label} JSON: {reader message}"    e.g. "Invalid workflow request JSON: missing field
//                                                `workflow_id` at line 1 column 2"
//   "Failed to serialize {label}: {writer message}"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/workflow/task_definition.h"
#include "core/workflow/workflow_definition.h"
#include "core/workflow/workflow_request.h"
#include "core/workflow/workflow_run_state.h"

namespace tovi::core {

// Document labels.
inline constexpr std::string_view kWorkflowTaskLabel = "workflow task";
inline constexpr std::string_view kWorkflowDefinitionLabel = "workflow definition";
inline constexpr std::string_view kWorkflowDefinitionListLabel = "workflow definition list";
inline constexpr std::string_view kWorkflowRequestLabel = "workflow request";
inline constexpr std::string_view kWorkflowResponseLabel = "workflow response";
inline constexpr std::string_view kWorkflowRunStateLabel = "workflow run state";
inline constexpr std::string_view kWorkflowRunListLabel = "workflow run list";

// "Invalid {label} JSON: {message}"
std::string invalid_json_message(std::string_view label, std::string_view message);
// "Failed to serialize {label}: {message}"
std::string serialize_failure_message(std::string_view label, std::string_view message);

// One text of the runtime's task list / workflow list, and the argument of a start: the record,
// or "Invalid {label} JSON: {}" with the reader's message.
Result<TaskDefinition> read_task_document(std::string_view text);
Result<WorkflowDefinition> read_workflow_document(std::string_view text);
Result<WorkflowRequest> read_workflow_request_document(std::string_view text);

// The answer to listing workflows: a compact JSON array of strings, each the compact text of one
// definition, in the order given (callers give ascending id order); "[]" when there is none.
Result<std::string> workflow_definition_list_json(const std::vector<const WorkflowDefinition*>& definitions);
// The answer to listing runs: a compact JSON array of the compact run states, in the order given.
Result<std::string> run_list_json(const std::vector<WorkflowRunState>& states);
// The compact run state, for inspect and for answering an intervention.
Result<std::string> run_state_json(const WorkflowRunState& state);

}  // namespace tovi::core
