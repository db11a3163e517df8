/*
 * Tests reading a task definition from JSON text through TaskDefinition::from_json. They cover the
 * object form, with required id, target and prompt and six optional members; the nine-element
 * array form; and the task target in its tagged-object and two-element array forms. Each malformed
 * input is checked against its exact error message, with the position built by the at, at_end and
 * at_last helpers. The target error tests compare only the text before " at line ". A last test
 * checks that field_index numbers the members from one.
 */
#include "core/workflow/task_definition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/workflow/workflow_test_support.h"

namespace tovi::core {
namespace {

using testing::at;
using testing::at_end;
using testing::at_last;

// Policy names are matched case-sensitively, so "Fail_workflow" is refused both as a plain string
// and as the key of a one-member object.
constexpr const char* kUnknownPolicy =
    "unknown variant `Fail_workflow`, expected one of `continue_best_effort`, `fail_workflow`, "
    "`pause_for_intervention`";

// A task text with the three required members, then `rest` before the closing brace.
std::string task_with(const std::string& rest) {
  // No comma is added before rest, so a rest that adds members must begin with one, e.g.
  // task_with(R"(,"output_key":3)").
  return R"({"id":"t","target":{"type":"agent_id","value":"a"},"prompt":"p")" + rest + "}";
}

// One malformed input and the error text expected for it.
struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(TaskDefinitionJson, ReadsTheRequiredMembersWithDefaults) {
  // Only the three required members are given, so every optional member must come back unset and
  // the bindings empty.
  Result<TaskDefinition> task = TaskDefinition::from_json(task_with(""));
  ASSERT_TRUE(task.ok()) << task.error();
  EXPECT_EQ(task->id, "t");
  EXPECT_EQ(task->target, TaskTarget(AgentIdTarget{"a"}));
  EXPECT_EQ(task->prompt, "p");
  EXPECT_TRUE(task->input_bindings.empty());
  EXPECT_FALSE(task->input_transform || task->output_transform || task->output_key || task->retry_policy ||
               task->failure_policy);
}

TEST(TaskDefinitionJson, ReadsEveryMemberInAnyOrderAndSkipsUnknownOnes) {
  // Leading and trailing whitespace is skipped, and members come in reverse order. The unknown
  // members "kind" and "description" are skipped even with nested values, and input_transform null
  // reads as absent. A repeated "b" inside input_bindings is accepted, unlike a repeated top-level
  // field below. The target comes in array form, retry_policy as the one-element array [3],
  // failure_policy as an object whose value is null, and the empty id is accepted.
  const std::string text =
      " \t\r\n{\"failure_policy\":{\"fail_workflow\":null},\"retry_policy\":[3],\"kind\":{\"nested\":[1,{\"x\":null}]},"
      "\"output_key\":\"o\",\"output_transform\":\"extract_content\",\"input_transform\":null,"
      "\"input_bindings\":{\"b\":\"x.y\",\"a\":\"z\",\"b\":\"last\"},\"prompt\":\"Do {{ a }}\","
      "\"target\":[\"capabilities\",[\"write\",\"read\"]],\"id\":\"\",\"description\":\"ignored\"}\n ";
  Result<TaskDefinition> task = TaskDefinition::from_json(text);
  ASSERT_TRUE(task.ok()) << task.error();
  EXPECT_EQ(task->id, "");
  EXPECT_EQ(task->target, TaskTarget(CapabilitiesTarget{{"write", "read"}}));
  // The map is ordered by key, and "b" keeps "last", the later of its two values.
  EXPECT_EQ(task->input_bindings, (std::map<std::string, std::string>{{"a", "z"}, {"b", "last"}}));
  EXPECT_FALSE(task->input_transform);
  EXPECT_EQ(task->output_transform, "extract_content");
  EXPECT_EQ(task->output_key, "o");
  EXPECT_EQ(task->retry_policy, RetryPolicy{3});
  EXPECT_EQ(task->failure_policy, FailurePolicy::FailWorkflow);
}

TEST(TaskDefinitionJson, ArrayFormTakesTheValuesInDeclarationOrder) {
  // Positions follow the member order: id, target, prompt, input_bindings, input_transform,
  // output_transform, output_key, retry_policy, failure_policy. This is the same numbering that
  // field_index gives at the end.
  Result<TaskDefinition> full = TaskDefinition::from_json(
      R"(["t",{"type":"agent_id","value":"a"},"p",{"k":"v"},"in","out","key",{"max_attempts":2},"continue_best_effort"])");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->input_bindings.at("k"), "v");
  EXPECT_EQ(full->input_transform, "in");
  EXPECT_EQ(full->retry_policy, RetryPolicy{2});
  EXPECT_EQ(full->failure_policy, FailurePolicy::ContinueBestEffort);
}

// A task text ending in `rest`, and the error at the last byte of `fragment` (the whole text
// when empty).
ErrorCase task_error(const std::string& rest, const std::string& message, const std::string& fragment = "") {
  std::string text = task_with(rest);
  return {text, fragment.empty() ? at_end(message, text) : at_last(message, text, fragment)};
}

TEST(TaskDefinitionJson, ReportsEachErrorWithItsPosition) {
  const std::vector<ErrorCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"prompt":"p"})", at("missing field `id`", 14)},
      {R"({"id":"t","prompt":"p"})", at("missing field `target`", 23)},
      {R"({"id":"t","target":["agent_id","a"]})", at("missing field `prompt`", 36)},
      {R"({"id":"t","id":"t"})", at("duplicate field `id`", 14)},
      {R"({"id":5})", at("invalid type: integer `5`, expected a string", 7)},
      task_error(R"(,"input_bindings":null)", "invalid type: null, expected a map", "null"),
      task_error(R"(,"input_bindings":{"a":1})", "invalid type: integer `1`, expected a string", ":1"),
      task_error(R"(,"output_key":3)", "invalid type: integer `3`, expected a string", ":3"),
      task_error(R"(,"retry_policy":{})", "missing field `max_attempts`", "{}"),
      task_error(R"(,"retry_policy":{"max_attempts":-1})", "invalid value: integer `-1`, expected usize", "-1"),
      task_error(R"(,"retry_policy":{"max_attempts":2.5})", "invalid type: floating point `2.5`, expected usize",
                 "2.5"),
      task_error(R"(,"retry_policy":{"max_attempts":"3"})", "invalid type: string \"3\", expected usize", "\"3\""),
      task_error(R"(,"retry_policy":{"max_attempts":null})", "invalid type: null, expected usize", "null"),
      task_error(R"(,"retry_policy":{"max_attempts":18446744073709551616})",
                 "invalid type: floating point `1.8446744073709552e19`, expected usize", "616"),
      task_error(R"(,"retry_policy":{"max_attempts":1,"max_attempts":1})", "duplicate field `max_attempts`",
                 "\"max_attempts\""),
      task_error(R"(,"retry_policy":[])", "invalid length 0, expected struct RetryPolicy with 1 element", "[]"),
      task_error(R"(,"retry_policy":[1,2])", "trailing characters", "2"),
      task_error(R"(,"retry_policy":-1)", "invalid type: integer `-1`, expected struct RetryPolicy", "-1"),
      task_error(R"(,"retry_policy":true)", "invalid type: boolean `true`, expected struct RetryPolicy", "true"),
      task_error(R"(,"failure_policy":"Fail_workflow")", kUnknownPolicy, "\"Fail_workflow\""),
      task_error(R"(,"failure_policy":{"Fail_workflow":null})", kUnknownPolicy, "\"Fail_workflow\""),
      task_error(R"(,"failure_policy":1)", "expected value", "1"),
      task_error(R"(,"failure_policy":[])", "expected value", "["),
      task_error(R"(,"failure_policy":{})", "expected value", "{}"),
      task_error(R"(,"failure_policy":{"fail_workflow":{}})", "invalid type: map, expected unit", "\"fail_workflow\":"),
      task_error(R"(,"failure_policy":{"fail_workflow":null,"x":1})", "expected value", "null"),
      {"[{\"id\":\"t\"}]", at("invalid type: map, expected a string", 1)},
      {R"(["t",["agent_id","a"],"p"])",
       at_end("invalid length 4, expected struct TaskDefinition with 9 elements", R"(["t",["agent_id","a"],"p"])")},
      {R"(["t",["agent_id","a"]])",
       at_end("invalid length 2, expected struct TaskDefinition with 9 elements", R"(["t",["agent_id","a"]])")},
      {R"(["t",["agent_id","a"],"p",{},null,null,null,null,null,1])",
       at_last("trailing characters", R"(["t",["agent_id","a"],"p",{},null,null,null,null,null,1])", "1")},
      {"\"t\"", at("invalid type: string \"t\", expected struct TaskDefinition", 3)},
      {"null", at("invalid type: null, expected struct TaskDefinition", 4)},
      {task_with("") + " {}", at("trailing characters", task_with("").size() + 2)},
      {task_with("") + task_with(""), at("trailing characters", task_with("").size() + 1)},
      // The object is the first level; the 127th bracket would open the 128th.
      {"{\"x\":" + std::string(200, '['), at("recursion limit exceeded", 5 + 127)},
  };
  // Every case must fail, and the whole message, position included, must match.
  for (const ErrorCase& c : cases) {
    Result<TaskDefinition> task = TaskDefinition::from_json(c.text);
    ASSERT_FALSE(task.ok()) << c.text;
    EXPECT_EQ(task.error(), c.error) << c.text;
  }
}

TEST(TaskTargetJson, ReadsBothFormsInAnyOrder) {
  // The object form takes "type" and "value" in either order and ignores other members.
  // Capabilities take a sequence of strings, possibly empty, and the array form is [tag, value].
  const std::vector<std::pair<std::string, TaskTarget>> cases = {
      {R"({"type":"agent_id","value":"a"})", AgentIdTarget{"a"}},
      {R"({"value":"a","type":"agent_id"})", AgentIdTarget{"a"}},
      {R"({"note":[1],"value":[],"x":{},"type":"capabilities"})", CapabilitiesTarget{{}}},
      {R"(["capabilities",["x","y"]])", CapabilitiesTarget{{"x", "y"}}},
      {R"(["agent_id",""])", AgentIdTarget{""}},
  };
  for (const auto& [target, expected] : cases) {
    Result<TaskDefinition> task = TaskDefinition::from_json(R"({"id":"t","prompt":"p","target":)" + target + "}");
    ASSERT_TRUE(task.ok()) << target << ": " << task.error();
    EXPECT_EQ(task->target, expected) << target;
  }
}

TEST(TaskTargetJson, ReportsEachError) {
  const std::vector<ErrorCase> cases = {
      {R"({"type":"agent_id"})", "missing field `value`"},
      {R"({"value":"a"})", "missing field `type`"},
      {R"({})", "missing field `type`"},
      {R"({"type":"agent"})", "unknown variant `agent`, expected `agent_id` or `capabilities`"},
      {R"({"type":"capabilities","value":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"type":"capabilities","value":["x",2]})", "invalid type: integer `2`, expected a string"},
      {R"({"type":"agent_id","value":null})", "invalid type: null, expected a string"},
      {R"({"value":5,"type":"agent_id"})", "invalid type: integer `5`, expected a string"},
      {R"({"type":1,"value":["x"]})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"agent_id","value":"a","type":"agent_id"})", "duplicate field `type`"},
      {R"({"type":"agent_id","value":"a","value":"a"})", "duplicate field `value`"},
      {R"(["agent_id"])", "invalid length 1, expected adjacently tagged enum TaskTarget"},
      {R"([])", "invalid length 0, expected adjacently tagged enum TaskTarget"},
      {R"(["agent_id","a","b"])", "trailing characters"},
      {R"("a")", "invalid type: string \"a\", expected adjacently tagged enum TaskTarget"},
  };
  for (const ErrorCase& c : cases) {
    // The text has no prompt, so these cases show that a bad target is reported before the missing
    // prompt would be.
    Result<TaskDefinition> task = TaskDefinition::from_json(R"({"id":"t","target":)" + c.text + "}");
    ASSERT_FALSE(task.ok()) << c.text;
    // Only the part before " at line " is compared, so positions go unchecked here. If a message
    // has no position, find gives npos and the whole message is compared.
    EXPECT_EQ(task.error().substr(0, task.error().find(" at line ")), c.error) << c.text;
  }
}

TEST(TaskDefinitionJson, FieldIndexNamesThePositionsFromOne) {
  // Names match exactly, so "Id" and the unknown "kind" give an empty result instead of a
  // position.
  EXPECT_EQ(TaskDefinition::field_index("id"), 1u);
  EXPECT_EQ(TaskDefinition::field_index("input_bindings"), 4u);
  EXPECT_EQ(TaskDefinition::field_index("failure_policy"), 9u);
  EXPECT_FALSE(TaskDefinition::field_index("Id"));
  EXPECT_FALSE(TaskDefinition::field_index("kind"));
}

}  // namespace
}  // namespace tovi::core
