/*
 * Exercises the readers that pull tool calls out of a model reply. One group finds candidates in
 * free text: a brace scan for top-level JSON objects and a reader for fenced blocks. Strict and
 * lenient parsers turn a candidate into a call, and find_text_tool_call combines all of these. A
 * span-consuming reader returns the first readable JSON text, and the native reader maps a
 * "tool_calls" array to calls.
 */
#include "core/agent/reply_tool_calls.h"

#include <gtest/gtest.h>

#include "core/agent/text_blocks.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tovi::core {
namespace {

// Copies the views into owned strings so EXPECT_EQ compares against the expected vectors and
// prints readable text on failure. The views point into the case's text, which outlives the
// comparison.
std::vector<std::string> strings(const std::vector<std::string_view>& views) {
  return std::vector<std::string>(views.begin(), views.end());
}

TEST(ExtractJsonObjects, FindsTopLevelObjects) {
  struct Case {
    std::string text;
    std::vector<std::string> spans;
  };
  // An unclosed object runs to the end of the text ("{f"). A close brace before any open is
  // skipped. Braces inside quoted strings, including after an escaped quote, do not count.
  // Multibyte UTF-8 does not disturb the scan.
  const Case cases[] = {
      {"a {b {c} d} e {f", {"{b {c} d}", "{f"}},
      {"} stray {x}", {"{x}"}},
      {"say \"{not}\" then {y}", {"{y}"}},
      {R"({"a":"}"} {"b":1})", {R"({"a":"}"})", R"({"b":1})"}},
      {R"({"a":"\"}"})", {R"({"a":"\"}"})"}},
      {"{\"é\":\"ü{\"} z", {"{\"é\":\"ü{\"}"}},
      {"no braces", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(strings(extract_json_objects(c.text)), c.spans) << c.text;
}

TEST(ExtractFencedBlocks, ReadsClosedBlocks) {
  struct Case {
    std::string text;
    std::vector<std::string> blocks;
  };
  // Block contents are trimmed of surrounding whitespace. Blocks that are empty after trimming are
  // dropped, and a fence with no closing fence yields nothing.
  const Case cases[] = {
      {"x\n```json\n {\"tool\":\"a\"} \n```\ny", {"{\"tool\":\"a\"}"}},
      {"```\none\n```\n```\n\n```\n```\ntwo\n```", {"one", "two"}},
      {"```json\nopen only", {}},
      {"```{\"a\":1}```\nmore\n```", {"more"}},  // the block starts after the first line feed
      {"```abc```", {"abc"}},                    // no line feed: the block starts after the fence
  };
  for (const Case& c : cases) EXPECT_EQ(strings(extract_fenced_blocks(c.text)), c.blocks) << c.text;
}

TEST(ParseToolCall, StrictReading) {
  // Keys other than "tool" and "args" are ignored, and "args" is kept exactly as given.
  auto call = parse_tool_call(R"({"tool":"read_file","args":{"path":"a.txt"},"x":1})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->tool, "read_file");
  EXPECT_EQ(json::write_compact(call->args), R"({"path":"a.txt"})");

  // A missing "args" reads as null rather than as an empty object.
  call = parse_tool_call(R"({"tool":"exec"})");
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->args.is_null());

  // Surrounding whitespace is accepted, and a string "args" is kept as a JSON string, not decoded.
  call = parse_tool_call(R"( {"tool":"exec","args":"{\"command\":\"ls\"}"} )");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->args, json::Value("{\"command\":\"ls\"}"));

  // These are rejected: a non-string tool, a missing tool, a top level that is not an object,
  // trailing text after the object, and empty input.
  for (const char* text : {R"({"tool":1})", R"({"args":{}})", R"(["tool"])", R"("tool")", R"({"tool":"a"} x)", ""}) {
    EXPECT_FALSE(parse_tool_call(text)) << text;
  }
}

// Opening braces outnumber closing ones by one, two, three and then four. Only the last, needing
// four added braces, fails.
TEST(ParseToolCallLenient, AddsUpToThreeBraces) {
  EXPECT_TRUE(parse_tool_call_lenient(R"({"tool":"a","args":{"b":{"c":1}})"));
  EXPECT_TRUE(parse_tool_call_lenient(R"({"tool":"a","args":{"b":{"c":1})"));
  EXPECT_TRUE(parse_tool_call_lenient(R"({"tool":"a","args":{"b":{"c":1)"));
  EXPECT_FALSE(parse_tool_call_lenient(R"({"tool":"a","args":{"b":{"c":{"d":1)"));
}

TEST(FindTextToolCall, SearchOrder) {
  struct Case {
    std::string content;
    std::string tool;  // empty: no call
    std::string args;
  };
  // The first call found wins, and objects that are not tool calls ({"x": 1}) are passed over. A
  // fence with no closing fence still yields its object through the brace scan of the whole text.
  const Case cases[] = {
      {R"({"tool": "read_file", "args": {"path": "a"}})", "read_file", R"({"path":"a"})"},
      {R"({"tool": "read_file", "args": {"path": "a"})", "read_file", R"({"path":"a"})"},  // missing brace
      {R"({"tool": "read_file", "args": {"path": {"a": 1)", "read_file", R"({"path":{"a":1}})"},
      {"Sure, I will read it.\n```json\n{\"tool\": \"read_file\", \"args\": {\"path\": \"b\"}}\n```\nDone.",
       "read_file", R"({"path":"b"})"},
      {"```\nnote {\"tool\": \"exec\", \"args\": null} end\n```", "exec", "null"},
      {R"(I will call {"tool": "write_file", "args": {"path": "c"}} now, then {"tool": "exec"}.)", "write_file",
       R"({"path":"c"})"},
      {"```json\n{\"tool\": \"exec\", \"args\": {}}", "exec", "{}"},  // unclosed block, found in the text
      {R"({"x": 1} {"tool": "exec"})", "exec", "null"},
      {R"({"tool": "read_file", "args": {"path": {"a": {"b": 1)", "", ""},  // four braces missing
      {"Just a plain answer.", "", ""},
  };
  for (const Case& c : cases) {
    std::optional<ToolCall> call = find_text_tool_call(c.content);
    if (c.tool.empty()) {
      EXPECT_FALSE(call) << c.content;
      continue;
    }
    ASSERT_TRUE(call) << c.content;
    EXPECT_EQ(call->name, c.tool) << c.content;
    // Calls read from text never carry an id.
    EXPECT_FALSE(call->id);
    EXPECT_EQ(json::write_compact(call->arguments), c.args) << c.content;
  }
}

TEST(ParseFirstJsonCandidate, YieldsEveryTextThatReads) {
  const std::vector<std::string> texts = {"not json", R"({"id":"1"})", "{", R"([1,2])", " 7 ", "x"};
  std::span<const std::string> rest(texts);
  std::vector<std::string> read;
  while (auto value = parse_first_json_candidate(rest)) read.push_back(json::write_compact(*value));
  EXPECT_EQ(read, (std::vector<std::string>{R"({"id":"1"})", "[1,2]", "7"}));
  EXPECT_TRUE(rest.empty());
}

// Depth 2 gives "[[]]".
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseFirstJsonCandidate, RefusesValuesTooDeepToStore) {
  // 123 levels fit below the four levels the session file adds; 124 would not read back.
  const std::vector<std::string> texts = {nested_arrays(kMaxToolCallDepth + 1), nested_arrays(kMaxToolCallDepth)};
  std::span<const std::string> rest(texts);
  // The over-deep first text is skipped, and the one exactly at kMaxToolCallDepth is returned.
  auto value = parse_first_json_candidate(rest);
  ASSERT_TRUE(value);
  EXPECT_EQ(json::write_compact(*value), nested_arrays(kMaxToolCallDepth));
}

TEST(ReadNativeToolCalls, ReadsEachElement) {
  Result<json::Value> payload = json::parse(R"({"role":"assistant","content":"","tool_calls":[
    {"id":"c1","function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}},
    {"id":"c2","function":{"name":"exec","arguments":{"command":"ls"}}},
    {"function":{"name":"write_file","arguments":"not json"}},
    {"id":3},
    5,
    {"id":"c6","function":{"name":7}}
  ]})");
  ASSERT_TRUE(payload.ok()) << payload.error();
  // Every array element yields a call, even a malformed one. String arguments are parsed when they
  // read as JSON and kept as a string otherwise. A missing or non-string id gives no id, and a
  // non-object element or non-string name gives an empty name while a string id is kept.
  std::vector<ToolCall> calls = read_native_tool_calls(*payload);
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].name, "read_file");
  EXPECT_EQ(calls[0].id, "c1");
  EXPECT_EQ(json::write_compact(calls[0].arguments), R"({"path":"a"})");
  EXPECT_EQ(json::write_compact(calls[1].arguments), R"({"command":"ls"})");
  EXPECT_EQ(calls[2].arguments, json::Value("not json"));
  EXPECT_FALSE(calls[2].id);
  EXPECT_EQ(calls[3].name, "");
  EXPECT_TRUE(calls[3].arguments.is_null());
  EXPECT_FALSE(calls[3].id);
  EXPECT_EQ(calls[4].name, "");
  EXPECT_EQ(calls[5].name, "");
  EXPECT_EQ(calls[5].id, "c6");

  // An empty array, a "tool_calls" object, a missing key and a top-level array each give no calls.
  for (const char* text : {R"({"tool_calls":[]})", R"({"tool_calls":{}})", R"({"content":"x"})", "[]"}) {
    EXPECT_TRUE(read_native_tool_calls(*json::parse(text)).empty()) << text;
  }
}

}  // namespace
}  // namespace tovi::core
