/*
 * Decides which incoming edges fire and which nodes can run, from a run's node states and context
 * values. An edge fires according to its transition type once its source has finished. ready_nodes
 * groups incoming edges by target id and returns the pending nodes whose sources have all finished
 * with at least one edge firing. Other helpers walk the edges by id or pick a node's output key.
 */
#include "core/workflow/node_readiness.h"

#include "base/no_destructor.h"
#include "core/workflow/conditions.h"

namespace tovi::core {

// Only these three statuses count as finished, so a running or paused node is not finished.
bool is_finished(NodeRunStatus status) {
  return status == NodeRunStatus::Completed || status == NodeRunStatus::Failed || status == NodeRunStatus::Skipped;
}

bool edge_fires(const WorkflowEdgeDefinition& edge, NodeRunStatus source_status, const json::Object& values) {
  switch (edge.transition.type) {
    case WorkflowEdgeTransition::Type::Always:
      // An Always edge fires for any finished source, including a failed or skipped one.
      return is_finished(source_status);
    case WorkflowEdgeTransition::Type::OnSuccess:
      return source_status == NodeRunStatus::Completed;
    case WorkflowEdgeTransition::Type::OnFailure:
      return source_status == NodeRunStatus::Failed;
    case WorkflowEdgeTransition::Type::Condition:
      // A condition edge needs its source to have completed, and its condition is read against the
      // values as they are now.
      return source_status == NodeRunStatus::Completed && evaluate_condition(edge.transition.condition, values);
  }
  // Reached only for a type value outside the listed cases.
  return false;
}

std::optional<std::string> edge_activation_source(const json::Object& values, const NodeStateMap& node_states,
                                                  const WorkflowEdgeDefinition& edge) {
  auto source = node_states.find(edge.from);
  if (source == node_states.end() || !edge_fires(edge, source->second.status, values)) return std::nullopt;
  return edge.from;
}

std::vector<std::string> activated_incoming_sources(const std::vector<WorkflowEdgeDefinition>& edges,
                                                    std::string_view node_id, const json::Object& values,
                                                    const NodeStateMap& node_states) {
  std::vector<std::string> sources;
  for (const WorkflowEdgeDefinition& edge : edges) {
    if (edge.to != node_id) continue;
    if (std::optional<std::string> source = edge_activation_source(values, node_states, edge)) {
      sources.push_back(*std::move(source));
    }
  }
  return sources;
}

std::vector<const WorkflowEdgeDefinition*> incoming_edges(const std::vector<WorkflowEdgeDefinition>& edges,
                                                          const WorkflowNodeDefinition& node) {
  std::vector<const WorkflowEdgeDefinition*> incoming;
  for (const WorkflowEdgeDefinition& edge : edges) {
    if (edge.to == node.id) incoming.push_back(&edge);
  }
  return incoming;
}

IncomingEdgeIndex::IncomingEdgeIndex(const std::vector<WorkflowEdgeDefinition>& edges) {
  // Edges are grouped under their target id in edge order.
  for (const WorkflowEdgeDefinition& edge : edges) incoming_[edge.to].push_back(&edge);
}

const std::vector<const WorkflowEdgeDefinition*>& IncomingEdgeIndex::of(std::string_view node_id) const {
  // An id with no incoming edges gets one shared empty list that is never destroyed, so the
  // returned reference stays valid.
  static const NoDestructor<std::vector<const WorkflowEdgeDefinition*>> kNone;
  auto it = incoming_.find(node_id);
  return it == incoming_.end() ? *kNone : it->second;
}

std::string missing_node_state_message(std::string_view node_id) {
  return "Missing node state for '" + std::string(node_id) + "'.";
}

Result<std::vector<std::string>> ready_nodes(const WorkflowDefinition& definition, const WorkflowRunState& state) {
  const IncomingEdgeIndex incoming(definition.edges);
  const json::Object& values = state.context.values;
  std::vector<std::string> ready;
  for (const WorkflowNodeDefinition& node : definition.nodes) {
    auto node_state = state.node_states.find(node.id);
    if (node_state == state.node_states.end()) return fail(missing_node_state_message(node.id));
    // Only pending nodes are considered; a running, paused or finished node is never returned
    // here.
    if (node_state->second.status != NodeRunStatus::Pending) continue;
    const std::vector<const WorkflowEdgeDefinition*>& edges = incoming.of(node.id);
    bool all_finished = true;
    bool activated = false;
    for (const WorkflowEdgeDefinition* edge : edges) {
      auto source = state.node_states.find(edge->from);
      if (source == state.node_states.end()) return fail(missing_node_state_message(edge->from));
      // One unfinished source makes the node wait, even if another edge has already fired.
      if (!is_finished(source->second.status)) {
        all_finished = false;
        break;
      }
      if (edge_fires(*edge, source->second.status, values)) activated = true;
    }
    // A pending node with no incoming edges is always ready. Otherwise every source must be
    // finished and at least one edge must fire. For example, for a node after A (on_success) and B
    // (on_failure): if A completes and B fails, both edges fire; if both complete, only A's fires,
    // which is still enough.
    if (edges.empty() || (all_finished && activated)) ready.push_back(node.id);
  }
  return ready;
}

std::string resolve_output_key(const WorkflowNodeDefinition& node, const TaskDefinition* task) {
  // The node's own key comes first, then the task's, then the node id.
  if (node.output_key) return *node.output_key;
  if (task != nullptr && task->output_key) return *task->output_key;
  return node.id;
}

}  // namespace tovi::core
