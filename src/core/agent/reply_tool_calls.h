// Finding the tool calls of a model reply: native tool calls (JSON texts kept in the assistant
// message under "tool_calls") and one tool call written into the answer text as
// {"tool": name, "args": value}, bare, in a fenced block, inside prose, or missing up to three
// closing braces. Pure text and JSON work: whatever cannot be read is skipped.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/tooling/tool_call.h"
#include "json/reader.h"
#include "json/value.h"

namespace tovi::core {

struct TextToolCall {
  std::string tool;
  json::Value args;  // null when the object has no "args"
};

// Deepest nesting a native tool-call value may have: the session file stores it four levels
// down (file array, message, payload, "tool_calls"), and the whole file must stay within the
// reader's limit so that it always loads again.
inline constexpr int kMaxToolCallDepth = json::kMaxDepth - 1 - 4;

// The whole text read as one JSON object with a string "tool"; "args" copied (null if missing).
std::optional<TextToolCall> parse_tool_call(std::string_view text);

// `parse_tool_call` on the text, then with "}" appended once, twice and three times.
std::optional<TextToolCall> parse_tool_call_lenient(std::string_view text);

// The one text tool call of an answer: the whole content, then each fenced block (whole, then
// its brace-balanced objects), then the content's brace-balanced objects; the first that reads.
std::optional<ToolCall> find_text_tool_call(std::string_view content);

// Takes texts from the front of `texts` until one reads as JSON (and is shallow enough to be
// stored, see kMaxToolCallDepth) and returns it; the texts taken are consumed. Nothing once the
// texts are used up.
std::optional<json::Value> parse_first_json_candidate(std::span<const std::string>& texts);

// The native tool calls of an assistant payload: one per element of a non-empty "tool_calls"
// array, name from "function"."name" (else empty), arguments from "function"."arguments" (a
// string that reads as JSON gives the value read; missing gives null), id from "id".
std::vector<ToolCall> read_native_tool_calls(const json::Value& payload);

}  // namespace tovi::core
