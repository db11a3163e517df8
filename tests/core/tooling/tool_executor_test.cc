/*
 * Drives DefaultToolExecutor through the ToolHarness fixture, with an added echo tool that writes
 * back the arguments it was handed. The cases show how arguments are prepared before a tool runs.
 * A JSON string whose trimmed text parses as one whole JSON value is replaced by that value. Any
 * other string, and every value that is not a string, passes through unchanged. Other cases set
 * the text reported for unknown tool names and the shape of the tool message that wraps a call's
 * result.
 */
#include "core/tooling/tool_executor.h"

#include "core/tooling/tool_harness.h"
#include "json/writer.h"

namespace tovi::core {
namespace {

// Answers with the compact JSON of the arguments it received.
class EchoTool final : public Tool {
 public:
  std::string_view name() const override { return "echo"; }
  std::string_view description() const override { return "Echo."; }
  json::Value parameters() const override { return json::Value::object(); }
  // Writing the arguments back as compact JSON lets each case compare exactly what the executor
  // passed in.
  std::string execute(const json::Value& arguments, const ToolContext&) const override {
    return json::write_compact(arguments);
  }
};

class ToolExecutorTest : public ToolHarness {
 protected:
  // The echo tool joins the default built-ins already in the harness registry.
  ToolExecutorTest() { registry_.emplace("echo", std::make_shared<EchoTool>()); }
};

TEST_F(ToolExecutorTest, PreparesArguments) {
  struct Case {
    const char* arguments;
    const char* received;
  };
  // A string holding an object becomes the object, after leading tabs, newlines and spaces are
  // trimmed. '"inner"' is unwrapped only one level, to the string inner. Text with trailing
  // content, such as '{"a":1} x' or '1 2', does not parse as a single value and stays a string.
  // The empty string also stays a string.
  const Case cases[] = {
      {R"({"a":[1,2]})", R"({"a":[1,2]})"},
      {R"("{\"a\":1}")", R"({"a":1})"},
      {R"(" \t\r\n{\"a\":1} \n")", R"({"a":1})"},
      {R"("\"inner\"")", R"("inner")"},
      {R"("42")", "42"},
      {R"("null")", "null"},
      {R"("not json")", R"("not json")"},
      {R"("{\"a\":1} x")", R"("{\"a\":1} x")"},
      {R"("1 2")", R"("1 2")"},
      {R"("")", R"("")"},
      {"null", "null"},
      {"[1,\"x\"]", "[1,\"x\"]"},
      {"2.5", "2.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(call("echo", c.arguments), c.received) << c.arguments;
}

TEST_F(ToolExecutorTest, UnknownToolsAreNamed) {
  // Names match exactly. A change of case or a trailing space makes the name unknown, and an empty
  // name is reported as it is.
  EXPECT_EQ(call("Read_file", R"({"path":"a"})"), "Unknown tool: Read_file");
  EXPECT_EQ(call("", "{}"), "Unknown tool: ");
  EXPECT_EQ(call("echo ", "{}"), "Unknown tool: echo ");
}

TEST_F(ToolExecutorTest, BuiltInToolsSeeParsedStringArguments) {
  // read_file receives the object parsed from the string '{}' and reports the missing field. A
  // string that does not parse reaches it still as a string and fails its type check.
  EXPECT_EQ(call("read_file", R"("{}")"), "Error: failed to parse tool arguments: missing field `path`");
  EXPECT_EQ(call("read_file", R"("no json")"),
            "Error: failed to parse tool arguments: invalid type: string \"no json\", expected struct ReadFileParams");
}

TEST_F(ToolExecutorTest, ToolMessage) {
  json::Value args = json::Value::object();
  args.set("x", 1);
  // With no call id, the message holds only content, role and tool_name, and the keys come out in
  // name order.
  json::Value without_id = executor_.execute_tool_call_message(registry_, "echo", args, context_, std::nullopt);
  EXPECT_EQ(json::write_compact(without_id), R"({"content":"{\"x\":1}","role":"tool","tool_name":"echo"})");

  // An unknown tool still yields a tool message, with the unknown-tool text as its content.
  json::Value unknown = executor_.execute_tool_call_message(registry_, "nope", args, context_, "call_1");
  EXPECT_EQ(json::write_compact(unknown),
            R"({"content":"Unknown tool: nope","role":"tool","tool_call_id":"call_1","tool_name":"nope"})");

  // An empty id is kept as an empty tool_call_id. nullopt, by contrast, leaves the key out.
  json::Value empty_id = executor_.execute_tool_call_message(registry_, "echo", args, context_, "");
  ASSERT_NE(empty_id.find("tool_call_id"), nullptr);
  EXPECT_EQ(empty_id.find("tool_call_id")->as_string(), "");
}

}  // namespace
}  // namespace tovi::core
