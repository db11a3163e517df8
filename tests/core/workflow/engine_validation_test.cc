/*
 * Runs validate_workflow over definitions built from JSON text and checks the exact first error it
 * reports, which shows which check wins when several fail. Duplicate ids and each node's own rules
 * come first, then unknown edge ends, then join nodes with no incoming edge, then cycles. A second
 * test builds a 50000-node chain in memory and then closes it into a ring. A third test checks how
 * resolve_node_task picks a registered task or an inline one.
 */
#include "core/workflow/workflow_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/workflow/engine_test_support.h"

namespace tovi::core {
namespace {

using engine_testing::definition;
using engine_testing::simple_task;

// An empty error means the definition must validate; otherwise it is the exact message expected.
struct ValidationCase {
  std::string name;
  std::string nodes;  // JSON array text
  std::string edges;  // JSON array text
  std::string error;  // empty: valid
};

// Every edge uses the "always" transition, so only its from and to ids matter to these checks.
std::string edge(const std::string& from, const std::string& to) {
  return R"({"from":")" + from + R"(","to":")" + to + R"(","transition":{"type":"always"}})";
}

// Members of an inline task whose agent "a" is not in any map, spliced into a node object after
// its kind.
const std::string kInline = R"("task":{"id":"i","target":{"type":"agent_id","value":"a"},"prompt":"p"})";

TEST(ValidateWorkflow, ReportsTheFirstProblemInStepOrder) {
  // In "node problem before edge problem", the blank gate prompt wins over the edge to unknown
  // "zz". In "join problem before cycle", j's missing incoming edge wins over the a-b cycle. In
  // "first cycle from the earliest node", the p-q ring is named before x-y because p comes first
  // among the nodes. In "cycle reached later", the walk from s reaches x, then y, whose edge back
  // to x closes the cycle at x. Unicode spaces count as blank, but conditions and capability
  // strings are not otherwise checked.
  const std::vector<ValidationCase> cases = {
      {"empty", "[]", "[]", ""},
      {"registered task", R"([{"id":"a","kind":"task","task_id":"known"}])", "[]", ""},
      {"registered task with a blank target passes", R"([{"id":"a","kind":"task","task_id":"blank_target"}])", "[]",
       ""},
      {"empty node ids are ids", R"([{"id":"","kind":"join"},{"id":"b","kind":"decision","condition":"x"}])",
       "[" + edge("b", "") + "]", ""},
      {"duplicate", R"([{"id":"a","kind":"join"},{"id":"a","kind":"decision","condition":" "}])", "[]",
       "Workflow 'w' has duplicate node 'a'."},
      {"duplicate empty id", R"([{"id":"","kind":"join"},{"id":"","kind":"join"}])", "[]",
       "Workflow 'w' has duplicate node ''."},
      {"duplicate before a missing edge end", R"([{"id":"a","kind":"join"},{"id":"a","kind":"join"}])",
       "[" + edge("a", "zz") + "]", "Workflow 'w' has duplicate node 'a'."},
      {"both task forms", R"([{"id":"a","kind":"task","task_id":"known",)" + kInline + "}]", "[]",
       "Workflow 'w' node 'a' cannot define both task_id and inline task."},
      {"unknown task", R"([{"id":"a","kind":"task","task_id":"Known"}])", "[]",
       "Workflow 'w' references unknown task 'Known'."},
      {"neither task form", R"([{"id":"a","kind":"task"}])", "[]",
       "Workflow 'w' node 'a' must define a task_id or inline task."},
      {"inline blank agent", R"([{"id":"a","kind":"task","task":{"id":"i","target":{"type":"agent_id","value":" "},"prompt":"p"}}])",
       "[]", "Task target agent_id cannot be empty."},
      {"inline empty capabilities",
       R"([{"id":"a","kind":"task","task":{"id":"i","target":{"type":"capabilities","value":[]},"prompt":"p"}}])", "[]",
       "Task target capabilities cannot be empty."},
      {"inline blank capability passes",
       R"([{"id":"a","kind":"task","task":{"id":"i","target":{"type":"capabilities","value":[""]},"prompt":""}}])", "[]",
       ""},
      {"blank condition", R"([{"id":"d","kind":"decision","condition":" \t\n"}])", "[]",
       "Workflow 'w' decision node 'd' must define a condition."},
      {"unicode blank condition", R"([{"id":"d","kind":"decision","condition":"\u3000\u2028"}])", "[]",
       "Workflow 'w' decision node 'd' must define a condition."},
      {"nonsense condition passes", R"([{"id":"d","kind":"decision","condition":"x"}])", "[]", ""},
      {"blank gate prompt", R"([{"id":"g","kind":"human_gate","prompt":""}])", "[]",
       "Workflow 'w' human_gate node 'g' must define a prompt."},
      {"transform case", R"([{"id":"t","kind":"transform","transform_id":"Identity"}])", "[]",
       "Workflow 'w' transform node 't' references unknown transform 'Identity'."},
      {"transform trailing space", R"([{"id":"t","kind":"transform","transform_id":"identity "}])", "[]",
       "Workflow 'w' transform node 't' references unknown transform 'identity '."},
      {"transform known", R"([{"id":"t","kind":"transform","transform_id":"extract_content","input_key":""}])", "[]",
       ""},
      {"node problem before edge problem", R"([{"id":"a","kind":"join"},{"id":"g","kind":"human_gate","prompt":""}])",
       "[" + edge("a", "zz") + "]", "Workflow 'w' human_gate node 'g' must define a prompt."},
      {"unknown edge ends", R"([{"id":"a","kind":"join"}])", "[" + edge("x", "y") + "]",
       "Workflow 'w' edge 'x' -> 'y' references an unknown node."},
      {"unknown edge target", R"([{"id":"a","kind":"decision","condition":"c"}])", "[" + edge("a", "b") + "]",
       "Workflow 'w' edge 'a' -> 'b' references an unknown node."},
      {"edge problem before join problem", R"([{"id":"j","kind":"join"}])", "[" + edge("j", "q") + "]",
       "Workflow 'w' edge 'j' -> 'q' references an unknown node."},
      {"join without incoming", R"([{"id":"a","kind":"decision","condition":"c"},{"id":"j","kind":"join"}])",
       "[" + edge("j", "a") + "]", "Workflow 'w' join node 'j' must have at least one incoming edge."},
      {"self loop join: join check passes, cycle fails", R"([{"id":"j","kind":"join"}])", "[" + edge("j", "j") + "]",
       "Workflow graph contains a cycle at node 'j'."},
      {"join problem before cycle",
       R"([{"id":"a","kind":"decision","condition":"c"},{"id":"b","kind":"decision","condition":"c"},{"id":"j","kind":"join"}])",
       "[" + edge("a", "b") + "," + edge("b", "a") + "]",
       "Workflow 'w' join node 'j' must have at least one incoming edge."},
      {"cycle closes at b",
       R"([{"id":"a","kind":"decision","condition":"c"},{"id":"b","kind":"join"},{"id":"c","kind":"join"}])",
       "[" + edge("a", "b") + "," + edge("b", "c") + "," + edge("c", "b") + "]",
       "Workflow graph contains a cycle at node 'b'."},
      {"diamond is acyclic",
       R"([{"id":"a","kind":"decision","condition":"c"},{"id":"b","kind":"join"},{"id":"c","kind":"join"},{"id":"d","kind":"join"}])",
       "[" + edge("a", "b") + "," + edge("a", "c") + "," + edge("b", "d") + "," + edge("c", "d") + "]", ""},
      {"repeated edges count twice",
       R"([{"id":"a","kind":"decision","condition":"c"},{"id":"j","kind":"join"}])",
       "[" + edge("a", "j") + "," + edge("a", "j") + "]", ""},
      {"first cycle from the earliest node",
       R"([{"id":"p","kind":"join"},{"id":"q","kind":"join"},{"id":"x","kind":"join"},{"id":"y","kind":"join"}])",
       "[" + edge("x", "y") + "," + edge("y", "x") + "," + edge("p", "q") + "," + edge("q", "p") + "]",
       "Workflow graph contains a cycle at node 'p'."},
      {"cycle reached later in the walk",
       R"([{"id":"s","kind":"decision","condition":"c"},{"id":"x","kind":"join"},{"id":"y","kind":"join"}])",
       "[" + edge("y", "x") + "," + edge("s", "x") + "," + edge("x", "y") + "]",
       "Workflow graph contains a cycle at node 'x'."},
  };
  // "blank_target" gets an empty agent id after it is built. Its case shows that a registered task
  // passes with an empty target, while an inline task with a blank agent fails.
  TaskMap tasks;
  tasks.emplace("known", simple_task("known"));
  TaskDefinition blank = simple_task("blank_target");
  blank.target = AgentIdTarget{""};
  tasks.emplace("blank_target", blank);
  // Transform ids are matched exactly against these two keys, so "Identity" and "identity " are
  // unknown.
  TransformMap transforms;
  transforms.emplace("identity", std::make_shared<IdentityTransform>());
  transforms.emplace("extract_content", std::make_shared<ExtractContentTransform>());
  for (const ValidationCase& c : cases) {
    // Every definition has the id "w", which is why each expected message names workflow 'w'.
    WorkflowDefinition def =
        definition(R"({"id":"w","name":"W","nodes":)" + c.nodes + R"(,"edges":)" + c.edges + "}");
    Status s = validate_workflow(tasks, transforms, def);
    // Mapping success to an empty string lets a single expectation cover both valid and invalid
    // cases, and it prints the case name on a mismatch.
    EXPECT_EQ(s.ok() ? std::string() : s.error(), c.error) << c.name;
  }
}

TEST(ValidateWorkflow, AcceptsALongChainWithoutDeepRecursion) {
  WorkflowDefinition def;
  def.id = "chain";
  const int kNodes = 50000;
  for (int i = 0; i < kNodes; ++i) {
    WorkflowNodeDefinition node;
    node.id = "n" + std::to_string(i);
    if (i == 0) {
      // n0 is a decision node because it has no incoming edge until the ring closes, and a join
      // with no incoming edge would fail.
      node.kind = DecisionNode{"start"};
    } else {
      node.kind = JoinNode{};
    }
    def.nodes.push_back(node);
    if (i > 0) def.edges.push_back({"n" + std::to_string(i - 1), node.id, WorkflowEdgeTransition::always()});
  }
  // Empty task and transform maps are enough because no node is a task or a transform. The check
  // only passes if validation copes with a path 50000 nodes long.
  EXPECT_TRUE(validate_workflow({}, {}, def).ok());
  // Closing the chain into a ring is a cycle at its first node.
  def.edges.push_back({"n" + std::to_string(kNodes - 1), "n0", WorkflowEdgeTransition::always()});
  // The last-to-first edge lands on n0, which is also the first node the walk starts from, so the
  // cycle is reported there.
  Status s = validate_workflow({}, {}, def);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Workflow graph contains a cycle at node 'n0'.");
}

TEST(ResolveNodeTask, CopiesTheInlineOrRegisteredTask) {
  // Nodes a to f are: a registered id, an inline task, an unregistered id, a non-task node, a task
  // node with neither form, and one with both forms.
  WorkflowDefinition def = definition(R"({"id":"w","name":"W","nodes":[
    {"id":"a","kind":"task","task_id":"known"},
    {"id":"b","kind":"task",)" + kInline + R"(},
    {"id":"c","kind":"task","task_id":"missing"},
    {"id":"d","kind":"decision","condition":"x"},
    {"id":"e","kind":"task"},
    {"id":"f","kind":"task","task_id":"known",)" + kInline + R"(}]})");
  TaskMap tasks;
  tasks.emplace("known", simple_task("known"));
  auto a = resolve_node_task(tasks, def.nodes[0]);
  ASSERT_TRUE(a.ok() && a->has_value());
  // A registered id resolves to a task equal to the map's entry.
  EXPECT_EQ(**a, tasks.at("known"));
  auto b = resolve_node_task(tasks, def.nodes[1]);
  ASSERT_TRUE(b.ok() && b->has_value());
  // The inline form yields the task from kInline, whose id is "i".
  EXPECT_EQ((*b)->id, "i");
  auto c = resolve_node_task(tasks, def.nodes[2]);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "Unknown task 'missing'.");
  // The same node that resolved above fails against an empty map, so resolution reads the map it
  // is given on each call.
  EXPECT_EQ(resolve_node_task({}, def.nodes[0]).error(), "Unknown task 'known'.");
  // These three resolve to "no task" without an error, whereas validate_workflow rejects the last
  // two.
  for (size_t i : {3u, 4u, 5u}) {
    auto none = resolve_node_task(tasks, def.nodes[i]);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value()) << def.nodes[i].id;
  }
}

}  // namespace
}  // namespace tovi::core
