// A workflow definition: a graph of task, decision, human-gate, transform and join nodes joined by
// edges that fire always, on success, on failure or on a condition, with optional workflow-wide
// retry and failure policies.
// (examples compiled in tests/core/workflow/header_examples_test.cc)
//
//   Result<WorkflowDefinition> w = WorkflowDefinition::from_json(R"({"id":"w","name":"W","nodes":[
//       {"id":"a","kind":"task","task_id":"t1"},{"id":"b","kind":"decision","condition":"x"}],
//       "edges":[{"from":"a","to":"b","transition":{"type":"on_success"}}]})");
//   std::string snapshot = w->to_json_pretty();   // the run folder's workflow.json
//
// JSON: the definition is an object (id and name required, nodes and edges default to [], the
// policies null or missing = none) or the array of its six values. A node is an object only; its
// kind is flattened into it: "kind" names the kind ("task", "decision", "human_gate",
// "transform", "join"; from a buffered value also its position 0..4) and the kind's own members
// stand beside it. Members of other kinds are ignored. An edge is {"from","to","transition"} or
// [from, to, transition]; a transition is {"type": name, "value": expression} (value only for
// "condition") or [name, value]. Errors about a node's kind are reported at the node's closing
// brace. The reader checks shapes only; ids, references and cycles are the engine's business.
//
// Writing puts every member in declaration order (absent ones as null), a node's "kind" and the
// kind's members between its "id" and "output_key", and a transition without data as
// {"type":"always"} with no "value".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "core/workflow/task_definition.h"
#include "core/workflow/workflow_policies.h"

namespace tovi::core {

// Runs a task, named by id among the runtime's tasks or carried inline (the reader accepts
// either, both or neither; validation insists on exactly one).
struct TaskNode {
  std::optional<std::string> task_id;
  std::optional<TaskDefinition> task;
  friend bool operator==(const TaskNode&, const TaskNode&) = default;
};

// Evaluates a condition over the run's context.
struct DecisionNode {
  std::string condition;
  friend bool operator==(const DecisionNode&, const DecisionNode&) = default;
};

// Puts a question to a person and pauses the run until it is answered.
struct HumanGateNode {
  std::string prompt;
  friend bool operator==(const HumanGateNode&, const HumanGateNode&) = default;
};

// Applies a registered transform to the context value at input_key (all values when none).
struct TransformNode {
  std::string transform_id;
  std::optional<std::string> input_key;
  friend bool operator==(const TransformNode&, const TransformNode&) = default;
};

// Waits for its incoming edges.
struct JoinNode {
  friend bool operator==(const JoinNode&, const JoinNode&) = default;
};

// In declaration order; the index is the kind's position.
using WorkflowNodeKind = std::variant<TaskNode, DecisionNode, HumanGateNode, TransformNode, JoinNode>;

// The kind's JSON name ("task", "decision", "human_gate", "transform", "join").
const std::string& node_kind_name(const WorkflowNodeKind& kind);

struct WorkflowNodeDefinition {
  std::string id;
  WorkflowNodeKind kind;
  std::optional<std::string> output_key;
  std::optional<RetryPolicy> retry_policy;
  std::optional<FailurePolicy> failure_policy;

  // The compact JSON of one node.
  std::string to_json() const;

  friend bool operator==(const WorkflowNodeDefinition&, const WorkflowNodeDefinition&) = default;
};

struct WorkflowEdgeTransition {
  enum class Type : uint8_t { Always, OnSuccess, OnFailure, Condition };
  Type type = Type::Always;
  // The expression of a Condition transition, exactly as written; empty for the others.
  std::string condition;

  static WorkflowEdgeTransition always() { return {Type::Always, {}}; }
  static WorkflowEdgeTransition on_success() { return {Type::OnSuccess, {}}; }
  static WorkflowEdgeTransition on_failure() { return {Type::OnFailure, {}}; }
  static WorkflowEdgeTransition when(std::string expression) { return {Type::Condition, std::move(expression)}; }

  friend bool operator==(const WorkflowEdgeTransition&, const WorkflowEdgeTransition&) = default;
};

struct WorkflowEdgeDefinition {
  std::string from;
  std::string to;
  WorkflowEdgeTransition transition;

  // The compact JSON of one edge.
  std::string to_json() const;

  friend bool operator==(const WorkflowEdgeDefinition&, const WorkflowEdgeDefinition&) = default;
};

struct WorkflowDefinition {
  std::string id;
  std::string name;
  std::vector<WorkflowNodeDefinition> nodes;  // in definition order
  std::vector<WorkflowEdgeDefinition> edges;  // in edge order
  std::optional<RetryPolicy> retry_policy;
  std::optional<FailurePolicy> failure_policy;

  // One definition from a whole JSON text; the error is the reader's message with its position.
  static Result<WorkflowDefinition> from_json(std::string_view text);
  // Compact JSON, no whitespace at all.
  std::string to_json() const;
  // Pretty JSON, two spaces per level, no final newline: the content of a run's workflow.json.
  std::string to_json_pretty() const;

  friend bool operator==(const WorkflowDefinition&, const WorkflowDefinition&) = default;
};

// The compact JSON text of each definition, in the order given. Writing cannot fail for these
// records; a failure would end the whole list with "Failed to serialize workflow definition: {}".
Result<std::vector<std::string>> workflow_definitions_to_json(const std::vector<const WorkflowDefinition*>& definitions);

}  // namespace tovi::core
