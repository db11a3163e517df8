/*
 * Reads tool calls out of model replies in two forms. Native calls are the elements of a payload's
 * "tool_calls" array, each turned into a ToolCall with name, arguments and id. Text calls are JSON
 * objects with a string "tool", looked for in the whole content, in fenced blocks and in embedded
 * objects. Each text candidate is retried with up to three added closing braces.
 */
#include "core/agent/reply_tool_calls.h"

#include <algorithm>

#include "core/agent/text_blocks.h"

namespace tovi::core {
namespace {

// Levels of arrays and objects open at the deepest point of the value (0 for a scalar).
int nesting_depth(const json::Value& value) {
  // Example: 5 gives 0, [] gives 1 and {"a":[1]} gives 2, since each array or object adds one
  // level to its deepest member.
  int deepest = 0;
  if (const json::Array* items = value.get_array()) {
    for (const json::Value& item : *items) deepest = std::max(deepest, nesting_depth(item));
    return deepest + 1;
  }
  if (const json::Object* members = value.get_object()) {
    for (const auto& member : *members) deepest = std::max(deepest, nesting_depth(member.second));
    return deepest + 1;
  }
  return 0;
}

// Taken by value so the tool name and args can be moved out instead of copied.
std::optional<TextToolCall> tool_call_from_value(json::Value value) {
  if (!value.is_object()) return std::nullopt;
  json::Value* tool = value.find("tool");
  if (tool == nullptr || !tool->is_string()) return std::nullopt;
  TextToolCall call;
  call.tool = std::move(tool->as_string());
  if (json::Value* args = value.find("args")) call.args = std::move(*args);
  return call;
}

std::optional<ToolCall> as_tool_call(std::optional<TextToolCall> found) {
  if (!found) return std::nullopt;
  // Text calls have no id, so the id member stays empty.
  return ToolCall{std::move(found->tool), std::nullopt, std::move(found->args)};
}

}  // namespace

std::optional<TextToolCall> parse_tool_call(std::string_view text) {
  Result<json::Value> value = json::parse(text);
  if (!value.ok()) return std::nullopt;
  return tool_call_from_value(std::move(value).value());
}

std::optional<TextToolCall> parse_tool_call_lenient(std::string_view text) {
  if (auto call = parse_tool_call(text)) return call;
  std::string repaired(text);
  // Only closing braces are added: '{"tool":"x","args":{"a":1' reads on the second pass, while a
  // missing bracket or quote never does.
  for (int added = 1; added <= 3; ++added) {
    repaired += '}';
    if (auto call = parse_tool_call(repaired)) return call;
  }
  return std::nullopt;
}

// The first candidate that reads wins, so a reply with several text calls yields only the earliest
// in this search order.
std::optional<ToolCall> find_text_tool_call(std::string_view content) {
  if (auto call = parse_tool_call_lenient(content)) return as_tool_call(std::move(call));
  for (std::string_view block : extract_fenced_blocks(content)) {
    if (auto call = parse_tool_call_lenient(block)) return as_tool_call(std::move(call));
    for (std::string_view object : extract_json_objects(block)) {
      if (auto call = parse_tool_call_lenient(object)) return as_tool_call(std::move(call));
    }
  }
  for (std::string_view object : extract_json_objects(content)) {
    if (auto call = parse_tool_call_lenient(object)) return as_tool_call(std::move(call));
  }
  return std::nullopt;
}

std::optional<json::Value> parse_first_json_candidate(std::span<const std::string>& texts) {
  while (!texts.empty()) {
    Result<json::Value> value = json::parse(texts.front());
    // The front text is dropped before the check, so a rejected one is consumed too, and the next
    // call resumes after the returned one.
    texts = texts.subspan(1);
    if (value.ok() && nesting_depth(*value) <= kMaxToolCallDepth) return std::move(value).value();
  }
  return std::nullopt;
}

std::vector<ToolCall> read_native_tool_calls(const json::Value& payload) {
  std::vector<ToolCall> calls;
  const json::Value* list = payload.find("tool_calls");
  if (list == nullptr || !list->is_array()) return calls;
  for (const json::Value& element : list->as_array()) {
    ToolCall call;
    if (const json::Value* function = element.find("function"); function && function->is_object()) {
      if (const json::Value* name = function->find("name"); name && name->is_string()) call.name = name->as_string();
      if (const json::Value* arguments = function->find("arguments")) {
        if (const std::string* text = arguments->get_string()) {
          Result<json::Value> read = json::parse(*text);
          // Arguments text that is not JSON is kept as that string value.
          call.arguments = read.ok() ? std::move(read).value() : json::Value(*text);
        } else {
          call.arguments = *arguments;
        }
      }
    }
    // Each element yields one call; a missing or non-string id, name or function leaves those
    // members at their defaults.
    if (const json::Value* id = element.find("id"); id && id->is_string()) call.id = id->as_string();
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace tovi::core
