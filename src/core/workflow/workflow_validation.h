// Workflow validation: a definition is checked against the runtime's registered tasks and
// transforms before the runtime accepts it, before a run starts and before a run is resumed.
//
// Checks, in this order, the first failure being the result: every node (duplicate ids, then the
// kind's own rules), every edge's two ends, every join node's incoming edges, then cycles (a
// depth-first search from each node in definition order, with an explicit stack, so chains of
// thousands of nodes are fine). Ids are compared byte for byte.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/workflow/task_definition.h"
#include "core/workflow/transforms.h"
#include "core/workflow/workflow_definition.h"

namespace tovi::core {

// Registered tasks by id, in ascending byte order; ids match exactly.
using TaskMap = std::map<std::string, TaskDefinition, std::less<>>;

Status validate_workflow(const TaskMap& tasks, const TransformMap& transforms, const WorkflowDefinition& definition);

// Successor ids of each node that has outgoing edges, in edge order (repeated edges repeat).
using SuccessorMap = std::map<std::string_view, std::vector<std::string_view>, std::less<>>;
using NodeIdSet = std::set<std::string_view, std::less<>>;

// Depth-first search from one node: "Workflow graph contains a cycle at node '{}'." naming the first
// node met again while still on the search path. `visiting` and `visited` are shared by all the
// searches of one validation.
Status check_acyclic(std::string_view node_id, const SuccessorMap& successors, NodeIdSet& visiting,
                     NodeIdSet& visited);

// The task that a task node runs: a copy of its inline task, or of the registered task named by
// task_id ("Unknown task '{}'." when there is none). None for every other kind of node, and for a
// task node that has both or neither.
Result<std::optional<TaskDefinition>> resolve_node_task(const TaskMap& tasks, const WorkflowNodeDefinition& node);

}  // namespace tovi::core
