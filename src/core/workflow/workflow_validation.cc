/*
 * Checks a workflow definition against the registered tasks and transforms and returns the first
 * failure as a Status. validate_workflow makes four passes over the definition: node ids and each
 * node kind's own rules, then edge ends, then join nodes' incoming edges, then check_acyclic from
 * every node. The pass over edges builds a successor map and incoming counts that the two later
 * passes read. resolve_node_task separately picks the task a single task node runs.
 */
#include "core/workflow/workflow_validation.h"

#include <variant>

#include "base/no_destructor.h"
#include "core/workflow/conditions.h"

namespace tovi::core {
namespace {

// Wraps text in single quotes for error messages, e.g. a gives 'a'.
std::string quoted_name(std::string_view text) {
  std::string out = "'";
  out.append(text);
  out.push_back('\'');
  return out;
}

// "Workflow '{workflow}' {middle}"
Error workflow_error(std::string_view workflow_id, std::string_view middle) {
  return fail("Workflow " + quoted_name(workflow_id) + " " + std::string(middle));
}

// An AgentIdTarget needs a non-blank agent_id. Any other target is read as a CapabilitiesTarget
// and needs at least one capability.
Status check_target(const TaskTarget& target) {
  if (const auto* agent = std::get_if<AgentIdTarget>(&target)) {
    if (is_blank(agent->agent_id)) return fail("Task target agent_id cannot be empty.");
  } else if (std::get<CapabilitiesTarget>(target).capabilities.empty()) {
    return fail("Task target capabilities cannot be empty.");
  }
  return ok_status();
}

Status check_node(const TaskMap& tasks, const TransformMap& transforms, const WorkflowDefinition& definition,
                  const WorkflowNodeDefinition& node) {
  const std::string& wid = definition.id;
  const std::string node_name = quoted_name(node.id);
  if (const auto* task = std::get_if<TaskNode>(&node.kind)) {
    // task_id and an inline task exclude each other, and having both is reported before any
    // lookup.
    if (task->task_id && task->task) {
      return workflow_error(wid, "node " + node_name + " cannot define both task_id and inline task.");
    }
    // A registered task is only checked for existence. Its target is not checked here, unlike an
    // inline task's target at the return below.
    if (task->task_id) {
      if (tasks.find(*task->task_id) == tasks.end()) {
        return workflow_error(wid, "references unknown task " + quoted_name(*task->task_id) + ".");
      }
      return ok_status();
    }
    if (!task->task) return workflow_error(wid, "node " + node_name + " must define a task_id or inline task.");
    return check_target(task->task->target);
  }
  if (const auto* decision = std::get_if<DecisionNode>(&node.kind)) {
    if (is_blank(decision->condition)) {
      return workflow_error(wid, "decision node " + node_name + " must define a condition.");
    }
    return ok_status();
  }
  if (const auto* gate = std::get_if<HumanGateNode>(&node.kind)) {
    if (is_blank(gate->prompt)) return workflow_error(wid, "human_gate node " + node_name + " must define a prompt.");
    return ok_status();
  }
  if (const auto* transform = std::get_if<TransformNode>(&node.kind)) {
    if (transforms.find(transform->transform_id) == transforms.end()) {
      return workflow_error(wid, "transform node " + node_name + " references unknown transform " +
                                     quoted_name(transform->transform_id) + ".");
    }
    return ok_status();
  }
  return ok_status();  // join: checked with the edges
}

}  // namespace

Status validate_workflow(const TaskMap& tasks, const TransformMap& transforms, const WorkflowDefinition& definition) {
  NodeIdSet seen;
  for (const WorkflowNodeDefinition& node : definition.nodes) {
    // seen also becomes the set of known node ids for the edge pass. A node's own error is
    // returned as soon as it is met, so it can come before a later duplicate.
    if (!seen.insert(node.id).second) {
      return workflow_error(definition.id, "has duplicate node " + quoted_name(node.id) + ".");
    }
    if (Status s = check_node(tasks, transforms, definition, node); !s.ok()) return s;
  }

  std::map<std::string_view, uint64_t, std::less<>> incoming_count;
  // Every node starts at zero so that a join node with no incoming edges still has an entry
  // holding 0.
  for (const WorkflowNodeDefinition& node : definition.nodes) incoming_count[node.id] = 0;
  SuccessorMap successors;
  for (const WorkflowEdgeDefinition& edge : definition.edges) {
    if (!seen.contains(edge.from) || !seen.contains(edge.to)) {
      return workflow_error(definition.id, "edge " + quoted_name(edge.from) + " -> " + quoted_name(edge.to) +
                                               " references an unknown node.");
    }
    // A repeated edge adds its successor again and counts twice toward the target's incoming
    // edges.
    successors[edge.from].push_back(edge.to);
    ++incoming_count[edge.to];
  }

  for (const WorkflowNodeDefinition& node : definition.nodes) {
    if (std::holds_alternative<JoinNode>(node.kind) && incoming_count[node.id] == 0) {
      return workflow_error(definition.id,
                            "join node " + quoted_name(node.id) + " must have at least one incoming edge.");
    }
  }

  // Both sets are shared by every start node. A node finished by one search is skipped by later
  // ones, so each node and edge is explored once in total.
  NodeIdSet visiting;
  NodeIdSet visited;
  for (const WorkflowNodeDefinition& node : definition.nodes) {
    if (Status s = check_acyclic(node.id, successors, visiting, visited); !s.ok()) return s;
  }
  return ok_status();
}

Status check_acyclic(std::string_view node_id, const SuccessorMap& successors, NodeIdSet& visiting,
                     NodeIdSet& visited) {
  auto cycle_at = [](std::string_view id) {
    return fail("Workflow graph contains a cycle at node " + quoted_name(id) + ".");
  };
  // A never-destroyed empty list gives a node without outgoing edges a reference that stays valid,
  // so a Frame can point at it.
  static const NoDestructor<std::vector<std::string_view>> kNoSuccessors;
  auto successors_of = [&](std::string_view id) -> const std::vector<std::string_view>& {
    auto it = successors.find(id);
    return it == successors.end() ? *kNoSuccessors : it->second;
  };

  if (visited.contains(node_id)) return ok_status();
  if (!visiting.insert(node_id).second) return cycle_at(node_id);

  // One frame per node on the search path: the node and the position of its next successor.
  struct Frame {
    std::string_view id;
    const std::vector<std::string_view>* next;
    size_t position;
  };
  // Frames point at vectors inside the const successor map, which this search never changes, so
  // the pointers stay valid.
  std::vector<Frame> path{{node_id, &successors_of(node_id), 0}};
  while (!path.empty()) {
    Frame& top = path.back();
    if (top.position < top.next->size()) {
      // The position advances before descending, so when the search comes back to this frame it
      // resumes at the next successor.
      std::string_view successor = (*top.next)[top.position++];
      if (visited.contains(successor)) continue;
      // A successor still in visiting is on the current path. For edges a->b and b->a, a search
      // from a pushes b, then meets a again and reports a cycle at 'a'.
      if (!visiting.insert(successor).second) return cycle_at(successor);
      path.push_back({successor, &successors_of(successor), 0});
      continue;
    }
    // With all successors done, the node moves from visiting to visited, and later paths that
    // reach it stop at the visited check.
    visiting.erase(top.id);
    visited.insert(top.id);
    path.pop_back();
  }
  return ok_status();
}

Result<std::optional<TaskDefinition>> resolve_node_task(const TaskMap& tasks, const WorkflowNodeDefinition& node) {
  const auto* task_node = std::get_if<TaskNode>(&node.kind);
  // A task node with both or neither of task_id and an inline task yields an empty optional, not
  // an error.
  if (task_node == nullptr || task_node->task_id.has_value() == task_node->task.has_value()) {
    return std::optional<TaskDefinition>();
  }
  if (task_node->task) return std::optional<TaskDefinition>(*task_node->task);
  auto it = tasks.find(*task_node->task_id);
  // This is the only failure, an unregistered task_id, which is the same lookup check_node makes
  // on this map.
  if (it == tasks.end()) return fail("Unknown task '" + *task_node->task_id + "'.");
  return std::optional<TaskDefinition>(it->second);
}

}  // namespace tovi::core
