// Node readiness and edge activation: which edges fired, which nodes run next, and the context key
// of a node's output.
//
// An edge is activated by its source node's status: "always" by completed, failed or skipped;
// "on_success" by completed; "on_failure" by failed; a condition edge by completed when its
// expression holds against the run context at that moment. A source that is pending, running or
// paused (or has no state) activates nothing. A node is ready when it is pending and either has no
// incoming edge, or all its incoming edges come from finished nodes and at least one is activated.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/workflow/task_definition.h"
#include "core/workflow/workflow_definition.h"
#include "core/workflow/workflow_run_state.h"

namespace tovi::core {

using NodeStateMap = std::map<std::string, NodeRunState>;

// Completed, failed or skipped.
bool is_finished(NodeRunStatus status);

// Whether an edge whose source has this status fires (the condition, if any, is evaluated only
// for a completed source).
bool edge_fires(const WorkflowEdgeDefinition& edge, NodeRunStatus source_status, const json::Object& values);

// The edge's `from` when the edge is activated, else none (also when the source has no state).
std::optional<std::string> edge_activation_source(const json::Object& values, const NodeStateMap& node_states,
                                                  const WorkflowEdgeDefinition& edge);

// The sources of the node's activated incoming edges, in edge order, once per activated edge.
std::vector<std::string> activated_incoming_sources(const std::vector<WorkflowEdgeDefinition>& edges,
                                                    std::string_view node_id, const json::Object& values,
                                                    const NodeStateMap& node_states);

// The edges that end at the node, in edge order.
std::vector<const WorkflowEdgeDefinition*> incoming_edges(const std::vector<WorkflowEdgeDefinition>& edges,
                                                          const WorkflowNodeDefinition& node);

// The incoming edges of every node that has any, built once for a walk over all nodes.
class IncomingEdgeIndex {
 public:
  explicit IncomingEdgeIndex(const std::vector<WorkflowEdgeDefinition>& edges);
  // The edges that end at the node id, in edge order (empty when none).
  const std::vector<const WorkflowEdgeDefinition*>& of(std::string_view node_id) const;

 private:
  std::map<std::string_view, std::vector<const WorkflowEdgeDefinition*>, std::less<>> incoming_;
};

// The ids of the ready nodes in definition order, or "Missing node state for '{}'." for the first
// node (or source of a node's incoming edge) met without a state.
Result<std::vector<std::string>> ready_nodes(const WorkflowDefinition& definition, const WorkflowRunState& state);

// The node's output_key (an empty text counts), else the task's output_key, else the node id.
std::string resolve_output_key(const WorkflowNodeDefinition& node, const TaskDefinition* task);

// "Missing node state for '{}'."
std::string missing_node_state_message(std::string_view node_id);

}  // namespace tovi::core
