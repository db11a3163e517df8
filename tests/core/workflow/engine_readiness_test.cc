/*
 * Checks which pending nodes ready_nodes picks. A node is ready only when each incoming source has
 * finished and at least one incoming edge has fired, and whether an edge fires depends on its
 * transition and its source's status. The tests also pin how missing node states are reported, the
 * order and duplicates of activated_incoming_sources, and where resolve_output_key takes a node's
 * output key from. Run states are built from a status list plus context JSON, and definitions from
 * JSON text.
 */
#include "core/workflow/node_readiness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/workflow/engine_test_support.h"

namespace tovi::core {
namespace {

using engine_testing::definition;
using engine_testing::parse;

// A run state with the given node statuses and context values.
WorkflowRunState state_with(const std::vector<std::pair<std::string, NodeRunStatus>>& statuses,
                            const std::string& values = "{}") {
  WorkflowRunState state;
  state.context.values = parse(values).as_object();
  for (const auto& [id, status] : statuses) {
    NodeRunState node;
    node.node_id = id;
    node.status = status;
    state.node_states[id] = node;
  }
  return state;
}

// Nodes a (join-free decisions are enough here) and target t with one incoming edge from a.
WorkflowDefinition edge_a_to_t(const std::string& transition) {
  // The transition is spliced in as raw JSON, so callers pass a whole object such as
  // {"type":"always"}.
  return definition(R"({"id":"w","name":"w","nodes":[{"id":"a","kind":"join"},{"id":"t","kind":"join"}],
    "edges":[{"from":"a","to":"t","transition":)" + transition + "}]}");
}

// One row gives the edge's transition, a's status, the context JSON a condition reads, and whether
// the edge fires so that t is ready.
struct ActivationCase {
  std::string transition;
  NodeRunStatus source;
  std::string values;
  bool ready;
};

TEST(ReadyNodes, ActivationRuleByTransitionAndSourceStatus) {
  using S = NodeRunStatus;
  const std::string always = R"({"type":"always"})";
  const std::string success = R"({"type":"on_success"})";
  const std::string failure = R"({"type":"on_failure"})";
  // The condition compares the context value "flag" with 1, so {"flag":1} fires and {"flag":2}
  // does not, and either only counts while the source is Completed.
  const std::string condition = R"({"type":"condition","value":"flag == 1"})";
  // always fires on every finished status (Completed, Failed, Skipped) and never on Pending,
  // Running or Paused; on_success needs Completed and on_failure needs Failed.
  const std::vector<ActivationCase> cases = {
      {always, S::Completed, "{}", true},     {always, S::Failed, "{}", true},
      {always, S::Skipped, "{}", true},       {always, S::Pending, "{}", false},
      {always, S::Running, "{}", false},      {always, S::Paused, "{}", false},
      {success, S::Completed, "{}", true},    {success, S::Failed, "{}", false},
      {success, S::Skipped, "{}", false},     {failure, S::Failed, "{}", true},
      {failure, S::Completed, "{}", false},   {failure, S::Skipped, "{}", false},
      {condition, S::Completed, R"({"flag":1})", true},
      {condition, S::Completed, R"({"flag":2})", false},
      {condition, S::Failed, R"({"flag":1})", false},
      {condition, S::Skipped, R"({"flag":1})", false},
  };
  for (const ActivationCase& c : cases) {
    WorkflowDefinition def = edge_a_to_t(c.transition);
    WorkflowRunState state = state_with({{"a", c.source}, {"t", S::Pending}}, c.values);
    Result<std::vector<std::string>> ready = ready_nodes(def, state);
    ASSERT_TRUE(ready.ok()) << ready.error();
    std::vector<std::string> expected;
    // A pending a has no incoming edges, so it is ready itself and is expected before t.
    if (c.source == S::Pending) expected.push_back("a");
    if (c.ready) expected.push_back("t");
    EXPECT_EQ(*ready, expected) << c.transition << " from " << node_status_name(c.source) << " " << c.values;
    // edge_activation_source must agree with the readiness result: it holds a value exactly when
    // the single edge fires.
    EXPECT_EQ(edge_activation_source(state.context.values, state.node_states, def.edges[0]).has_value(), c.ready);
  }
}

TEST(ReadyNodes, NeedsEverySourceFinishedAndOneActivated) {
  using S = NodeRunStatus;
  WorkflowDefinition def = definition(R"({"id":"w","name":"w","nodes":[
      {"id":"x","kind":"join"},{"id":"a","kind":"join"},{"id":"b","kind":"join"},{"id":"j","kind":"join"}],
    "edges":[{"from":"a","to":"j","transition":{"type":"on_success"}},
             {"from":"b","to":"j","transition":{"type":"on_success"}}]})");
  // One source completed, the other running: not ready although one edge fired.
  auto ready = ready_nodes(def, state_with({{"x", S::Pending}, {"a", S::Completed}, {"b", S::Running}, {"j", S::Pending}}));
  ASSERT_TRUE(ready.ok());
  EXPECT_EQ(*ready, (std::vector<std::string>{"x"}));
  // Both finished, one fired: ready. Neither fired: not ready (left to the skip walk).
  ready = ready_nodes(def, state_with({{"x", S::Completed}, {"a", S::Completed}, {"b", S::Failed}, {"j", S::Pending}}));
  EXPECT_EQ(*ready, (std::vector<std::string>{"j"}));
  ready = ready_nodes(def, state_with({{"x", S::Completed}, {"a", S::Failed}, {"b", S::Failed}, {"j", S::Pending}}));
  EXPECT_TRUE(ready->empty());
  // Nodes that are not pending are never ready.
  for (S status : {S::Running, S::Completed, S::Failed, S::Skipped, S::Paused}) {
    ready = ready_nodes(def, state_with({{"x", status}, {"a", status}, {"b", status}, {"j", status}}));
    EXPECT_TRUE(ready->empty());
  }
}

// Lookups go in order, first the node's own state and then each incoming source's state in edge
// order. The first unfinished source ends the check before later sources are looked up, so whether
// an error appears depends on how far the walk gets.
TEST(ReadyNodes, ReportsMissingStates) {
  using S = NodeRunStatus;
  // The edge from "ghost" names no node and no state.
  WorkflowDefinition def = definition(R"({"id":"w","name":"w","nodes":[{"id":"a","kind":"join"},{"id":"j","kind":"join"}],
    "edges":[{"from":"a","to":"j","transition":{"type":"always"}},
             {"from":"ghost","to":"j","transition":{"type":"always"}}]})");
  // The node's own state is looked up first, even for a node without edges.
  auto ready = ready_nodes(def, state_with({{"j", S::Pending}}));
  ASSERT_FALSE(ready.ok());
  // "a" is reported because it is the first node and has no state, and this happens before j is
  // considered.
  EXPECT_EQ(ready.error(), "Missing node state for 'a'.");
  // A source without a state is reported only once the earlier sources are finished.
  ready = ready_nodes(def, state_with({{"a", S::Running}, {"j", S::Pending}}));
  ASSERT_TRUE(ready.ok()) << ready.error();
  EXPECT_TRUE(ready->empty());
  ready = ready_nodes(def, state_with({{"a", S::Completed}, {"j", S::Pending}}));
  ASSERT_FALSE(ready.ok());
  EXPECT_EQ(ready.error(), "Missing node state for 'ghost'.");
}

TEST(ActivatedIncomingSources, ListsEachActivatedEdgeInOrder) {
  using S = NodeRunStatus;
  // The edges into j are b always, a always twice, and a on_failure; the last edge goes to b and
  // must not count. With a Completed and b Skipped, the three always edges fire and the on_failure
  // edge does not. That gives b, a, a in edge order, with the duplicate kept.
  WorkflowDefinition def = definition(R"({"id":"w","name":"w","nodes":[
      {"id":"a","kind":"join"},{"id":"b","kind":"join"},{"id":"j","kind":"join"}],
    "edges":[{"from":"b","to":"j","transition":{"type":"always"}},
             {"from":"a","to":"j","transition":{"type":"always"}},
             {"from":"a","to":"j","transition":{"type":"always"}},
             {"from":"a","to":"j","transition":{"type":"on_failure"}},
             {"from":"a","to":"b","transition":{"type":"always"}}]})");
  WorkflowRunState state = state_with({{"a", S::Completed}, {"b", S::Skipped}, {"j", S::Pending}});
  EXPECT_EQ(activated_incoming_sources(def.edges, "j", state.context.values, state.node_states),
            (std::vector<std::string>{"b", "a", "a"}));
  EXPECT_TRUE(activated_incoming_sources(def.edges, "a", state.context.values, state.node_states).empty());
  // incoming_edges counts all four edges into j (nodes[2]), whether they fired or not.
  EXPECT_EQ(incoming_edges(def.edges, def.nodes[2]).size(), 4u);
  // Without a's state, a's edges no longer fire and raise no error, which leaves only b.
  state.node_states.erase("a");
  EXPECT_EQ(activated_incoming_sources(def.edges, "j", state.context.values, state.node_states),
            (std::vector<std::string>{"b"}));
}

// The node's own output_key wins even when it is empty, then the task's output_key, then the node
// id; a null task pointer goes straight to the id.
TEST(ResolveOutputKey, NodeThenTaskThenId) {
  WorkflowDefinition def = definition(R"({"id":"w","name":"w","nodes":[
      {"id":"n1","kind":"join","output_key":""},{"id":"n2","kind":"join"},{"id":"n3","kind":"join","output_key":"own"}]})");
  TaskDefinition with_key = engine_testing::simple_task("t", "p", R"(,"output_key":"task_key")");
  TaskDefinition without_key = engine_testing::simple_task("t");
  EXPECT_EQ(resolve_output_key(def.nodes[0], &with_key), "");
  EXPECT_EQ(resolve_output_key(def.nodes[1], &with_key), "task_key");
  EXPECT_EQ(resolve_output_key(def.nodes[1], &without_key), "n2");
  EXPECT_EQ(resolve_output_key(def.nodes[1], nullptr), "n2");
  EXPECT_EQ(resolve_output_key(def.nodes[2], &with_key), "own");
}

}  // namespace
}  // namespace tovi::core
