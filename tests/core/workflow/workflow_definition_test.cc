/*
 * Exercises the JSON reading and writing of workflow definitions, their nodes, edges and edge
 * transitions. Writing is checked against exact compact texts and two-space pretty texts that list
 * every member, with unset optionals written as null. Each written text is read back and must
 * compare equal to its source. Reading is checked for keys in any order, skipped unknown keys,
 * sequence forms and numeric variant indices, and for the exact error message with its 1-based
 * column, built by the testing helpers at and at_last. Missing fields, a bad kind or a bad inline
 * task are expected at the node's closing brace, while a duplicate or wrongly typed member of the
 * node itself is expected where it stands.
 */
#include "core/workflow/workflow_definition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/workflow/workflow_test_support.h"

namespace tovi::core {
namespace {

using testing::at;
using testing::at_end;
using testing::at_last;

// One malformed text and the complete error message, including its line and column, that reading
// it must give.
struct ErrorCase {
  std::string text;
  std::string error;
};

// Each case must fail with exactly the expected message; streaming the case text makes a failing
// assertion name its input.
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    Result<WorkflowDefinition> read = WorkflowDefinition::from_json(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

// A definition whose only node is `node`.
std::string with_node(const std::string& node) { return R"({"id":"w","name":"n","nodes":[)" + node + "]}"; }

// The error of a definition whose node fails at its closing brace.
ErrorCase node_error(const std::string& node, const std::string& message) {
  // with_node appends "]}" after the node, so size() - 2 is the 1-based column of the node's
  // closing brace: for {"kind":"task"} the 30-character prefix plus 15 node characters plus 2
  // closers give 47, and column 45 is the node's final brace.
  std::string text = with_node(node);
  return {text, at(message, text.size() - 2)};
}

// A definition whose only edge has the given transition.
std::string with_transition(const std::string& transition) {
  // No nodes member is given, so the definition reads with an empty node list. The text ends with
  // "}]}", which puts the transition's closing brace at column size() - 3.
  return R"({"id":"w","name":"n","edges":[{"from":"a","to":"b","transition":)" + transition + "}]}";
}

// Returns the only node of a definition built around the text, or a default node after recording
// the failure, so a bad read also fails the caller's later comparison.
WorkflowNodeDefinition read_node(const std::string& node) {
  Result<WorkflowDefinition> read = WorkflowDefinition::from_json(with_node(node));
  EXPECT_TRUE(read.ok()) << node << ": " << (read.ok() ? "" : read.error());
  // Keeps a failed or unexpected read from indexing into an empty node list.
  if (!read.ok() || read->nodes.size() != 1) return {};
  return read->nodes[0];
}

// Absent nodes, edges and policies read as empty or unset, yet writing still emits all six
// members, with null for unset policies.
TEST(WorkflowDefinitionJson, MinimalDefinitionReadsAndWritesCompact) {
  Result<WorkflowDefinition> read = WorkflowDefinition::from_json(R"({"id":"w","name":"n"})");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_TRUE(read->nodes.empty() && read->edges.empty() && !read->retry_policy && !read->failure_policy);
  EXPECT_EQ(read->to_json(), R"({"id":"w","name":"n","nodes":[],"edges":[],"retry_policy":null,"failure_policy":null})");
  // The pretty form indents by two spaces, puts a space after each colon and writes an empty array
  // as [].
  EXPECT_EQ(read->to_json_pretty(),
            "{\n  \"id\": \"w\",\n  \"name\": \"n\",\n  \"nodes\": [],\n  \"edges\": [],\n"
            "  \"retry_policy\": null,\n  \"failure_policy\": null\n}");
}

TEST(WorkflowDefinitionJson, WritesNodesAndEdgesCompact) {
  // Aggregate order is id, name, nodes, edges, retry_policy, failure_policy, the same order the
  // members are written in.
  WorkflowDefinition w{"w", "W", {}, {}, {}, {}};
  // A node aggregate is id, kind, output_key, retry_policy, failure_policy; TaskNode holds task_id
  // and then the inline task.
  w.nodes.push_back({"a", TaskNode{"t1", std::nullopt}, {}, {}, {}});
  w.nodes.push_back({"b", DecisionNode{"x"}, {}, {}, {}});
  w.edges.push_back({"a", "b", WorkflowEdgeTransition::on_success()});
  // Each node writes id and kind, then only its own kind's members, then the shared output_key,
  // retry_policy and failure_policy; a task node writes both task_id and task, even when one is
  // null.
  EXPECT_EQ(w.to_json(),
            R"({"id":"w","name":"W","nodes":[{"id":"a","kind":"task","task_id":"t1","task":null,"output_key":null,)"
            R"("retry_policy":null,"failure_policy":null},{"id":"b","kind":"decision","condition":"x","output_key":null,)"
            R"("retry_policy":null,"failure_policy":null}],"edges":[{"from":"a","to":"b","transition":{"type":"on_success"}}],)"
            R"("retry_policy":null,"failure_policy":null})");
  // Reading the compact text back must give an equal definition, which shows every written member
  // is also readable.
  Result<WorkflowDefinition> back = WorkflowDefinition::from_json(w.to_json());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, w);
}

TEST(WorkflowDefinitionJson, WritesEachNodeKindAndTransition) {
  // Each pair is checked both ways: the node must write exactly its text, and the text must read
  // back as the same node.
  const std::vector<std::pair<WorkflowNodeDefinition, std::string>> nodes = {
      {{"g", HumanGateNode{"Approve?"}, "k", RetryPolicy{2}, FailurePolicy::PauseForIntervention},
       R"({"id":"g","kind":"human_gate","prompt":"Approve?","output_key":"k","retry_policy":{"max_attempts":2},)"
       R"("failure_policy":"pause_for_intervention"})"},
      {{"x", TransformNode{"identity", "a.b"}, {}, {}, {}},
       R"({"id":"x","kind":"transform","transform_id":"identity","input_key":"a.b","output_key":null,)"
       R"("retry_policy":null,"failure_policy":null})"},
      {{"j", JoinNode{}, {}, {}, FailurePolicy::ContinueBestEffort},
       R"({"id":"j","kind":"join","output_key":null,"retry_policy":null,"failure_policy":"continue_best_effort"})"},
  };
  for (const auto& [node, text] : nodes) {
    EXPECT_EQ(node.to_json(), text);
    EXPECT_EQ(read_node(text), node) << text;
  }
  // A condition transition carries its expression under value with the inner quotes escaped; the
  // other transitions write only type.
  const std::vector<std::pair<WorkflowEdgeTransition, std::string>> transitions = {
      {WorkflowEdgeTransition::always(), R"({"type":"always"})"},
      {WorkflowEdgeTransition::on_failure(), R"({"type":"on_failure"})"},
      {WorkflowEdgeTransition::when("x == \"y\""), R"({"type":"condition","value":"x == \"y\""})"},
  };
  for (const auto& [transition, text] : transitions) {
    // Transitions are checked through the edge that holds them, after its from and to members.
    EXPECT_EQ((WorkflowEdgeDefinition{"a", "b", transition}.to_json()),
              R"({"from":"a","to":"b","transition":)" + text + "}");
  }
}

// The inline task is written as a nested object in both forms, and its input bindings come out in
// key order, a before b, although they are listed b first.
TEST(WorkflowDefinitionJson, PrettyFormWithInlineTaskRoundTrips) {
  WorkflowDefinition w;
  w.id = "w";
  w.name = "W";
  TaskDefinition task;
  task.id = "t";
  task.target = CapabilitiesTarget{{"x", "y"}};
  task.prompt = "Do {{ input }}";
  task.input_bindings = {{"b", "p.q"}, {"a", "r"}};
  task.retry_policy = RetryPolicy{2};
  task.failure_policy = FailurePolicy::PauseForIntervention;
  // The node sets task rather than task_id, so task_id is written as null; the node's retry policy
  // of 3 is kept apart from the task's own policy of 2.
  w.nodes.push_back({"a", TaskNode{std::nullopt, task}, "out", RetryPolicy{3}, std::nullopt});
  // Reading accepts both this self edge and the edge to b, which names no node.
  w.edges.push_back({"a", "a", WorkflowEdgeTransition::when("x == 1")});
  w.edges.push_back({"a", "b", WorkflowEdgeTransition::always()});
  w.failure_policy = FailurePolicy::FailWorkflow;
  const std::string pretty = R"({
  "id": "w",
  "name": "W",
  "nodes": [
    {
      "id": "a",
      "kind": "task",
      "task_id": null,
      "task": {
        "id": "t",
        "target": {
          "type": "capabilities",
          "value": [
            "x",
            "y"
          ]
        },
        "prompt": "Do {{ input }}",
        "input_bindings": {
          "a": "r",
          "b": "p.q"
        },
        "input_transform": null,
        "output_transform": null,
        "output_key": null,
        "retry_policy": {
          "max_attempts": 2
        },
        "failure_policy": "pause_for_intervention"
      },
      "output_key": "out",
      "retry_policy": {
        "max_attempts": 3
      },
      "failure_policy": null
    }
  ],
  "edges": [
    {
      "from": "a",
      "to": "a",
      "transition": {
        "type": "condition",
        "value": "x == 1"
      }
    },
    {
      "from": "a",
      "to": "b",
      "transition": {
        "type": "always"
      }
    }
  ],
  "retry_policy": null,
  "failure_policy": "fail_workflow"
})";
  EXPECT_EQ(w.to_json_pretty(), pretty);
  Result<WorkflowDefinition> back = WorkflowDefinition::from_json(pretty);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, w);
  // Writing the definition that was read back reproduces the pretty text byte for byte.
  EXPECT_EQ(back->to_json_pretty(), pretty);
  // The compact text must read to the same definition as the pretty one.
  Result<WorkflowDefinition> compact = WorkflowDefinition::from_json(w.to_json());
  ASSERT_TRUE(compact.ok()) << compact.error();
  EXPECT_EQ(*compact, w);
  // The inline task is written compact inside the compact definition.
  EXPECT_NE(w.to_json().find(R"("task":{"id":"t","target":{"type":"capabilities","value":["x","y"]},)"),
            std::string::npos);
}

TEST(WorkflowDefinitionJson, MinimalInlineTaskIsWrittenWithEveryMember) {
  // The task reader takes its keys in any order and a target as a two-element sequence of type and
  // value.
  Result<TaskDefinition> task = TaskDefinition::from_json(R"({"prompt":"p","target":["agent_id","a"],"id":"t"})");
  ASSERT_TRUE(task.ok()) << task.error();
  WorkflowNodeDefinition node{"n", TaskNode{std::nullopt, *task}, {}, {}, {}};
  // Every task member left absent is still written: input_bindings as an empty map and the other
  // optional members as null.
  EXPECT_EQ(node.to_json(),
            R"({"id":"n","kind":"task","task_id":null,"task":{"id":"t","target":{"type":"agent_id","value":"a"},)"
            R"("prompt":"p","input_bindings":{},"input_transform":null,"output_transform":null,"output_key":null,)"
            R"("retry_policy":null,"failure_policy":null},"output_key":null,"retry_policy":null,"failure_policy":null})");
  EXPECT_EQ(read_node(node.to_json()), node);
}

// Unknown keys of any shape (version, description) are skipped, an empty name is kept, and
// whitespace after the value is allowed.
TEST(WorkflowDefinitionJson, ReadsKeysInAnyOrderAndSkipsUnknownOnes) {
  Result<WorkflowDefinition> read = WorkflowDefinition::from_json(
      R"({"version":3,"failure_policy":{"continue_best_effort":null},"edges":[["a","zz",["on_success",null]]],)"
      R"("description":{"x":[1,{"y":null}]},"retry_policy":[0],"nodes":[],"name":"","id":"w"} )");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->name, "");
  EXPECT_EQ(read->failure_policy, FailurePolicy::ContinueBestEffort);
  EXPECT_EQ(read->retry_policy, RetryPolicy{0});
  ASSERT_EQ(read->edges.size(), 1u);
  EXPECT_EQ(read->edges[0], (WorkflowEdgeDefinition{"a", "zz", WorkflowEdgeTransition::on_success()}));
}

TEST(WorkflowDefinitionJson, ReportsDefinitionErrors) {
  // Columns point at the offending character: a missing field at the object's closing brace (10
  // for {"id":"w"}), a duplicate key at the closing quote of its second occurrence (14), and
  // trailing text at its first character (23). A short sequence form is reported at its closing
  // bracket, and a seventh element is reported as trailing characters at that element.
  expect_errors({
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"id":"w"})", at("missing field `name`", 10)},
      {R"({})", at("missing field `id`", 2)},
      {R"({"name":"n"})", at("missing field `id`", 12)},
      {R"({"id":"w","id":"w","name":"n"})", at("duplicate field `id`", 14)},
      {R"({"id":"w","name":"n","nodes":null})", at("invalid type: null, expected a sequence", 33)},
      {R"({"id":"w","name":"n","edges":{}})", at("invalid type: map, expected a sequence", 29)},
      {R"({"id":"w","name":"n","retry_policy":5})", at("invalid type: integer `5`, expected struct RetryPolicy", 37)},
      {R"({"id":"w","name":"n","failure_policy":"stop"})",
       at("unknown variant `stop`, expected one of `continue_best_effort`, `fail_workflow`, `pause_for_intervention`",
          44)},
      {R"({"id":"w","name":"n"} x)", at("trailing characters", 23)},
      {R"("w")", at("invalid type: string \"w\", expected struct WorkflowDefinition", 3)},
      {R"(7)", at("invalid type: integer `7`, expected struct WorkflowDefinition", 1)},
      {"[]", at("invalid length 0, expected struct WorkflowDefinition with 6 elements", 2)},
      {R"(["w"])", at("invalid length 1, expected struct WorkflowDefinition with 6 elements", 5)},
      {R"(["w","n"])", at("invalid length 4, expected struct WorkflowDefinition with 6 elements", 9)},
      {R"(["w","n",[]])", at("invalid length 4, expected struct WorkflowDefinition with 6 elements", 12)},
      {R"(["w","n",[],[],null])", at("invalid length 5, expected struct WorkflowDefinition with 6 elements", 20)},
      {R"(["w","n",[],[],null,null,1])", at("trailing characters", 26)},
  });
  // Six elements in member order (id, name, nodes, edges, retry_policy, failure_policy) read
  // successfully.
  Result<WorkflowDefinition> six = WorkflowDefinition::from_json(R"(["w","n",[],[],{"max_attempts":2},"fail_workflow"])");
  ASSERT_TRUE(six.ok()) << six.error();
  EXPECT_EQ(six->retry_policy, RetryPolicy{2});
}

TEST(WorkflowDefinitionJson, ReadsNodeKinds) {
  // The kind decides which members are read, so a join ignores a numeric condition and a malformed
  // task. A numeric kind is a variant index in the order task, decision, human_gate, transform,
  // join, so 4 reads as join and 1 as decision, even when kind comes before id.
  EXPECT_EQ(read_node(R"({"id":"a","kind":"join","condition":5,"task":{"bad":[]}})").kind, WorkflowNodeKind(JoinNode{}));
  EXPECT_EQ(read_node(R"({"id":"a","kind":4})").kind, WorkflowNodeKind(JoinNode{}));
  EXPECT_EQ(read_node(R"({"kind":1,"condition":"x","id":"a"})").kind, WorkflowNodeKind(DecisionNode{"x"}));
  EXPECT_EQ(read_node(R"({"id":"a","kind":"decision","condition":"x","task_id":"t","prompt":"p"})").kind,
            WorkflowNodeKind(DecisionNode{"x"}));
  // A task node with neither task_id nor task reads without error as an empty TaskNode.
  EXPECT_EQ(read_node(R"({"id":"a","kind":"task"})").kind, WorkflowNodeKind(TaskNode{}));
  // An explicit null input_key reads as unset.
  EXPECT_EQ(read_node(R"({"id":"a","kind":"transform","transform_id":"t","input_key":null})").kind,
            WorkflowNodeKind(TransformNode{"t", std::nullopt}));
  EXPECT_EQ(read_node(R"({"id":"a","kind":"human_gate","prompt":"ok?","output_key":null})"),
            (WorkflowNodeDefinition{"a", HumanGateNode{"ok?"}, {}, {}, {}}));
  // Task id and inline task together read without error; validation is the engine's.
  WorkflowNodeDefinition both = read_node(
      R"({"task":{"id":"t","target":{"value":"a","type":"agent_id"},"prompt":"p"},"task_id":"t","id":"a","kind":"task"})");
  // Both members are kept on the TaskNode, and the inline target's value may come before its type.
  const auto* task = std::get_if<TaskNode>(&both.kind);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->task_id, "t");
  ASSERT_TRUE(task->task);
  EXPECT_EQ(task->task->target, TaskTarget(AgentIdTarget{"a"}));
}

TEST(WorkflowDefinitionJson, ReportsNodeErrorsAtTheNodesClosingBrace) {
  const std::string kinds = "one of `task`, `decision`, `human_gate`, `transform`, `join`";
  // With an unknown kind and no id, the missing id is what gets reported. A numeric kind must lie
  // in 0 to 4, and a null, negative, fractional, boolean or sequence kind is rejected as not a
  // variant identifier.
  expect_errors({
      node_error(R"({"kind":"task"})", "missing field `id`"),
      node_error(R"({"kind":"nope"})", "missing field `id`"),
      node_error(R"({"id":"a","condition":"x"})", "missing field `kind`"),
      node_error(R"({"id":"a","kind":"task","kind":"task"})", "duplicate field `kind`"),
      node_error(R"({"id":"a","kind":"decision","prompt":"p"})", "missing field `condition`"),
      node_error(R"({"id":"a","kind":"human_gate"})", "missing field `prompt`"),
      node_error(R"({"id":"a","kind":"transform","input_key":"k"})", "missing field `transform_id`"),
      node_error(R"({"id":"a","kind":"decision","condition":null})", "invalid type: null, expected a string"),
      node_error(R"({"id":"a","kind":"transform","transform_id":"t","input_key":3})",
                 "invalid type: integer `3`, expected a string"),
      node_error(R"({"id":"a","kind":"task","task_id":["t"]})", "invalid type: sequence, expected a string"),
      node_error(R"({"id":"a","kind":"decision","condition":"x","condition":"y"})", "duplicate field `condition`"),
      node_error(R"({"id":"a","kind":"Task"})", "unknown variant `Task`, expected " + kinds),
      node_error(R"({"id":"a","kind":5})", "invalid value: integer `5`, expected variant index 0 <= i < 5"),
      node_error(R"({"id":"a","kind":null})", "invalid type: null, expected variant identifier"),
      node_error(R"({"id":"a","kind":-1})", "invalid type: integer `-1`, expected variant identifier"),
      node_error(R"({"id":"a","kind":1.5})", "invalid type: floating point `1.5`, expected variant identifier"),
      node_error(R"({"id":"a","kind":true})", "invalid type: boolean `true`, expected variant identifier"),
      node_error(R"({"id":"a","kind":["task"]})", "invalid type: sequence, expected variant identifier"),
      // The node's own members are checked where they stand.
      {with_node(R"({"id":"a","output_key":null,"output_key":"k","kind":"join"})"),
       at_last("duplicate field `output_key`", with_node(R"({"id":"a","output_key":null,"output_key")"),
               "\"output_key\"")},
      {with_node(R"({"id":5,"kind":"join"})"), at_last("invalid type: integer `5`, expected a string",
                                                       with_node(R"({"id":5)"), "5")},
      {with_node(R"(["a","join"])"),
       at("invalid type: sequence, expected struct WorkflowNodeDefinition", with_node("").size() - 2)},
      {with_node(R"("a")"), at_last("invalid type: string \"a\", expected struct WorkflowNodeDefinition",
                                    with_node(R"("a")"), "\"a\"")},
  });
}

TEST(WorkflowDefinitionJson, InlineTaskIsReadFromTheBufferedNode) {
  // Each case continues this prefix with the inline task text and closes the node with a final
  // brace.
  const std::string prefix = R"({"id":"a","kind":"task","task":)";
  // An inline target's "type" may be a variant index, and a failure policy may hold {}.
  WorkflowNodeDefinition node = read_node(
      prefix + R"({"id":"t","target":{"type":1,"value":["c"]},"prompt":"p","failure_policy":{"fail_workflow":{}}}})");
  // Target type index 1 selected capabilities, and {} served as the unit value of fail_workflow.
  const auto* task = std::get_if<TaskNode>(&node.kind);
  ASSERT_TRUE(task && task->task);
  EXPECT_EQ(task->task->target, TaskTarget(CapabilitiesTarget{{"c"}}));
  EXPECT_EQ(task->task->failure_policy, FailurePolicy::FailWorkflow);

  // A valid map-form target, reused so that each case below differs from a valid task in one
  // member.
  const std::string target = R"("target":{"type":"agent_id","value":"x"})";
  // Inline task errors are reported at the enclosing node's closing brace, not inside the task. A
  // target index must be 0 or 1, a failure policy must be a string or a map with exactly one key
  // whose value is unit, a retry_policy sequence holds one element, and a task sequence needs
  // nine.
  expect_errors({
      node_error(prefix + R"({"id":"t",)" + target + "}}", "missing field `prompt`"),
      node_error(prefix + R"({"id":"t","id":"t",)" + target + R"(,"prompt":"p"}})", "duplicate field `id`"),
      node_error(prefix + R"({"id":"t","target":{"type":2,"value":"x"},"prompt":"p"}})",
                 "invalid value: integer `2`, expected variant index 0 <= i < 2"),
      node_error(prefix + R"({"id":"t","target":{"type":-1,"value":"x"},"prompt":"p"}})",
                 "invalid type: integer `-1`, expected variant identifier"),
      node_error(prefix + R"({"id":"t","target":["agent_id","x",1],"prompt":"p"}})",
                 "invalid length 3, expected 2 elements in sequence"),
      node_error(prefix + R"({"id":"t",)" + target + R"(,"prompt":"p","failure_policy":1}})",
                 "invalid type: integer `1`, expected string or map"),
      node_error(prefix + R"({"id":"t",)" + target + R"(,"prompt":"p","failure_policy":{}}})",
                 "invalid value: map, expected map with a single key"),
      node_error(prefix + R"({"id":"t",)" + target + R"(,"prompt":"p","failure_policy":{"fail_workflow":null,"x":null}}})",
                 "invalid value: map, expected map with a single key"),
      node_error(prefix + R"({"id":"t",)" + target + R"(,"prompt":"p","failure_policy":{"fail_workflow":1}}})",
                 "invalid type: integer `1`, expected unit"),
      node_error(prefix + R"({"id":"t",)" + target + R"(,"prompt":"p","retry_policy":[1,2]}})",
                 "invalid length 2, expected 1 element in sequence"),
      node_error(prefix + R"(["t",["agent_id","x"],"p",{},null,null,null,null,null,null]})",
                 "invalid length 10, expected 9 elements in sequence"),
      node_error(prefix + R"(["t",["agent_id","x"]]})",
                 "invalid length 2, expected struct TaskDefinition with 9 elements"),
      node_error(prefix + R"("t"})", "invalid type: string \"t\", expected struct TaskDefinition"),
  });
}

TEST(WorkflowDefinitionJson, ReadsTransitions) {
  // Unit variants accept a missing or null value in either key order, unknown keys are skipped,
  // the condition string keeps its surrounding spaces, and the sequence form is [type, value].
  const std::vector<std::pair<std::string, WorkflowEdgeTransition>> cases = {
      {R"({"type":"always"})", WorkflowEdgeTransition::always()},
      {R"({"type":"always","value":null})", WorkflowEdgeTransition::always()},
      {R"({"value":null,"type":"always"})", WorkflowEdgeTransition::always()},
      {R"({"type":"always","note":1})", WorkflowEdgeTransition::always()},
      {R"(["always",null])", WorkflowEdgeTransition::always()},
      {R"({"type":"on_failure"})", WorkflowEdgeTransition::on_failure()},
      {R"({"value":" a == 'b' ","x":[{}],"type":"condition"})", WorkflowEdgeTransition::when(" a == 'b' ")},
      {R"(["condition","x"])", WorkflowEdgeTransition::when("x")},
  };
  for (const auto& [text, expected] : cases) {
    Result<WorkflowDefinition> read = WorkflowDefinition::from_json(with_transition(text));
    ASSERT_TRUE(read.ok()) << text << ": " << read.error();
    EXPECT_EQ(read->edges.at(0).transition, expected) << text;
  }
}

TEST(WorkflowDefinitionJson, ReportsEdgeAndTransitionErrors) {
  const std::string variants = "one of `always`, `on_success`, `on_failure`, `condition`";
  // Only the message is compared for these cases. A null condition value and any non-null value on
  // a unit variant are rejected, and a duplicate type is still reported after a value member.
  std::vector<std::pair<std::string, std::string>> transitions = {
      {R"(["always"])", "invalid length 1, expected adjacently tagged enum WorkflowEdgeTransition"},
      {R"([])", "invalid length 0, expected adjacently tagged enum WorkflowEdgeTransition"},
      {R"(["always",null,1])", "trailing characters"},
      {R"({"type":"condition"})", "missing field `value`"},
      {R"({"value":"x"})", "missing field `type`"},
      {R"({})", "missing field `type`"},
      {R"({"type":"condition","value":null})", "invalid type: null, expected a string"},
      {R"({"value":null,"type":"condition"})", "invalid type: null, expected a string"},
      {R"({"type":"always","value":"x"})",
       "invalid type: string \"x\", expected unit variant WorkflowEdgeTransition::Always"},
      {R"({"value":{},"type":"on_success"})", "invalid type: map, expected unit variant WorkflowEdgeTransition::OnSuccess"},
      {R"(["on_failure",1])", "invalid type: integer `1`, expected unit variant WorkflowEdgeTransition::OnFailure"},
      {R"({"type":"Always"})", "unknown variant `Always`, expected " + variants},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"always","type":"always"})", "duplicate field `type`"},
      {R"({"value":null,"type":"always","type":"always"})", "duplicate field `type`"},
      {R"({"value":null,"value":null,"type":"always"})", "duplicate field `value`"},
      {R"("always")", "invalid type: string \"always\", expected adjacently tagged enum WorkflowEdgeTransition"},
  };
  std::vector<ErrorCase> cases;
  for (const auto& [transition, message] : transitions) {
    Result<WorkflowDefinition> read = WorkflowDefinition::from_json(with_transition(transition));
    ASSERT_FALSE(read.ok()) << transition;
    // Cuts off the position suffix; if the suffix is absent, find returns npos and substr keeps
    // the whole error.
    EXPECT_EQ(read.error().substr(0, read.error().find(" at line 1 column ")), message) << transition;
  }
  const std::string edges = R"({"id":"w","name":"n","edges":[)";
  // Columns follow the same rule inside an edge. edges.size() is 30 and {"from":"a","to":"b"} has
  // 21 characters, so the missing transition is at column 51, the edge's closing brace. A short
  // sequence edge is reported at its closing bracket and a non-object edge at the value itself.
  expect_errors({
      {edges + R"({"from":"a","to":"b"}]})", at("missing field `transition`", edges.size() + 21)},
      {edges + R"({"to":"b","transition":{"type":"always"}}]})", at("missing field `from`", edges.size() + 41)},
      {edges + R"({"from":"a","from":"a"}]})", at("duplicate field `from`", edges.size() + 18)},
      {edges + R"(["a","b"]]})", at("invalid length 2, expected struct WorkflowEdgeDefinition with 3 elements",
                                   edges.size() + 9)},
      {edges + R"(5]})", at("invalid type: integer `5`, expected struct WorkflowEdgeDefinition", edges.size() + 1)},
      {with_transition(R"({"type":"condition"})"),
       at("missing field `value`", with_transition(R"({"type":"condition"})").size() - 3)},
  });
}

TEST(WorkflowDefinitionJson, DefinitionListHoldsEachCompactTextInOrder) {
  // b is declared first but passed second; the output follows the order of the passed pointers.
  WorkflowDefinition b{"b", "B", {}, {}, {}, {}};
  WorkflowDefinition a{"a", "A", {}, {}, RetryPolicy{1}, {}};
  // Takes pointers to definitions and returns one compact text per definition.
  Result<std::vector<std::string>> texts = workflow_definitions_to_json({&a, &b});
  ASSERT_TRUE(texts.ok());
  EXPECT_EQ(*texts, (std::vector<std::string>{a.to_json(), b.to_json()}));
  EXPECT_EQ((*texts)[0], R"({"id":"a","name":"A","nodes":[],"edges":[],"retry_policy":{"max_attempts":1},"failure_policy":null})");
  // An empty pointer list gives an empty list of texts.
  EXPECT_TRUE(workflow_definitions_to_json({})->empty());
}

}  // namespace
}  // namespace tovi::core
