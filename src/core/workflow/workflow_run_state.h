// The state of one workflow run: identity, status, times, input, shared context, the state of
// every node, the interventions waiting for an answer and the nodes that failed while the run went
// on. Saved pretty as the run folder's state.json after every step; returned compact to the host.
// (examples compiled in tests/core/workflow/header_examples_test.cc)
//
//   Result<WorkflowRunState> s = WorkflowRunState::from_json(text);   // errors carry their position
//   std::string file = s->to_json_pretty();                            // state.json
//   std::string reply = s->to_json();                                  // compact, for the host
//
// JSON: objects with the keys of the fields below in any order (unknown keys skipped), or arrays of
// the values in declaration order. Required: workflow_id, run_id, status, created_at, updated_at,
// input (null is a value), context, node_states; pending_interventions and failed_nodes default to
// []. node_states is an object keyed by node id (a repeated key keeps the last entry). Statuses are
// names ("completed_with_failures") or single-member objects {"paused": null}. Times are plain
// integer literals of up to 128 bits. Writing puts every member in declaration order, absent
// optional values as null, node states and context values in ascending byte order of their keys.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time_ns.h"
#include "core/workflow/intervention_request.h"
#include "json/value.h"
#include "json/writer.h"

namespace tovi::core {

enum class WorkflowRunStatus : uint8_t { Pending, Running, Paused, Failed, Completed, CompletedWithFailures };

// Note the order differs from WorkflowRunStatus: each enumeration is read and written in its own.
enum class NodeRunStatus : uint8_t { Pending, Running, Completed, Failed, Skipped, Paused };

// The run's shared values: the run input under "input", each completed node's output under its
// output key. JSON: {"values": {...}} ("values" defaults to {}).
struct WorkflowContext {
  json::Object values;
  friend bool operator==(const WorkflowContext&, const WorkflowContext&) = default;
};

struct NodeRunState {
  std::string node_id;
  NodeRunStatus status = NodeRunStatus::Pending;
  uint64_t attempts = 0;  // attempts started so far
  std::optional<u128> started_at;
  std::optional<u128> completed_at;
  std::optional<std::string> last_error;
  std::string output_key;  // where the output goes in the context values
  std::optional<json::Value> output;  // a JSON null output reads back as none
  std::vector<std::string> activated_incoming;  // sources of the activated incoming edges, in edge order
  std::optional<std::string> session_id;  // "wf-{run}-{node}-attempt-{n}" of the latest attempt

  friend bool operator==(const NodeRunState&, const NodeRunState&) = default;
};

struct WorkflowRunState {
  std::string workflow_id;
  std::string run_id;
  WorkflowRunStatus status = WorkflowRunStatus::Pending;
  u128 created_at = 0;
  u128 updated_at = 0;
  json::Value input;
  WorkflowContext context;
  std::map<std::string, NodeRunState> node_states;  // by node id
  std::vector<InterventionRequest> pending_interventions;  // in the order raised
  std::vector<std::string> failed_nodes;  // in the order of failure

  // One state from a whole JSON text; the error is the reader's message with its position.
  static Result<WorkflowRunState> from_json(std::string_view text);
  // Compact JSON, no whitespace at all.
  std::string to_json() const;
  // Pretty JSON, two spaces per level, no final newline: the content of state.json.
  std::string to_json_pretty() const;

  friend bool operator==(const WorkflowRunState&, const WorkflowRunState&) = default;
};

// The JSON names, e.g. "completed_with_failures", "skipped".
const std::string& run_status_name(WorkflowRunStatus status);
const std::string& node_status_name(NodeRunStatus status);

// Appends the member "status" with the run status name to an object being written.
void write_run_status_field(json::Writer& w, WorkflowRunStatus status);
// Appends the member "context" ({"values": {...}}) to an object being written.
void write_context_field(json::Writer& w, const WorkflowContext& context);

}  // namespace tovi::core
