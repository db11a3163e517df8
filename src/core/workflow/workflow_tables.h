// The JSON field tables of the workflow records, for the files that read and write those records
// (and their tests). Kept out of the records' own headers, so that code using the records does not
// compile the record-reader templates.
#pragma once

#include "core/workflow/intervention_request.h"
#include "core/workflow/task_definition.h"
#include "core/workflow/workflow_definition.h"
#include "core/workflow/workflow_policies.h"
#include "core/workflow/workflow_request.h"
#include "core/workflow/workflow_run_state.h"
#include "json/codec.h"
#include "json/record.h"

namespace tovi::core {

// Interventions.
const json::EnumTable<InterventionStatus>& intervention_status_table();
const json::RecordTable<InterventionRequest>& intervention_request_table();

// Task definitions.
const json::TaggedTable<TaskTarget>& task_target_table();
const json::RecordTable<TaskDefinition>& task_definition_table();

// Workflow definitions.
const json::TaggedTable<WorkflowEdgeTransition>& edge_transition_table();
const json::RecordTable<WorkflowEdgeDefinition>& edge_definition_table();
const json::RecordTable<WorkflowNodeDefinition>& node_definition_table();
const json::RecordTable<WorkflowDefinition>& workflow_definition_table();

// Retry and failure policies.
const json::RecordTable<RetryPolicy>& retry_policy_table();
const json::EnumTable<FailurePolicy>& failure_policy_table();

// Start requests and their responses.
const json::RecordTable<WorkflowRequest>& workflow_request_table();
const json::RecordTable<WorkflowResponse>& workflow_response_table();

// Run states.
const json::EnumTable<WorkflowRunStatus>& run_status_table();
const json::EnumTable<NodeRunStatus>& node_status_table();
const json::RecordTable<WorkflowContext>& workflow_context_table();
const json::RecordTable<NodeRunState>& node_run_state_table();
const json::RecordTable<WorkflowRunState>& workflow_run_state_table();

}  // namespace tovi::core
