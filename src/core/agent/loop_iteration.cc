/*
 * Runs one step of the agent loop: asks the model with the kept session's view of the history and
 * the agent's tool specs, stores the reply as an assistant message, then reads the calls back from
 * that stored payload. Native calls come first, and a single text call in the content is the
 * fallback. With no call, the step ends in an answer or an error. Found calls run in order, and
 * their tool messages are appended as one batch.
 */
#include "core/agent/loop_iteration.h"

#include <span>

#include "base/white_space.h"
#include "core/agent/agent.h"
#include "core/agent/reply_tool_calls.h"

namespace tovi::core {
namespace {

// Drains every text of the reply's tool_calls, skipping texts that do not read as JSON or that
// nest too deep; the key is set only when at least one text survives.
json::Value assistant_payload(const LlmResponse& response) {
  json::Value payload = json::Value::object();
  payload.set("role", "assistant");
  payload.set("content", response.content);
  json::Array tool_calls;
  std::span<const std::string> texts(response.tool_calls);
  while (std::optional<json::Value> call = parse_first_json_candidate(texts)) tool_calls.push_back(std::move(*call));
  if (!tool_calls.empty()) payload.set("tool_calls", json::Value(std::move(tool_calls)));
  return payload;
}

// A missing member, or one that is not a string, gives the empty string.
std::string string_member_or_empty(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  return member && member->is_string() ? member->as_string() : std::string();
}

}  // namespace

uint64_t count_native_tool_calls(std::span<const SessionMessage> messages) {
  uint64_t count = 0;
  for (const SessionMessage& message : messages) {
    if (const json::Value* calls = message.payload.find("tool_calls"); calls && calls->is_array()) {
      count += calls->size();
    }
  }
  return count;
}

IterationOutcome run_loop_iteration(Agent& agent, SessionHistory& history, const ToolContext& context) {
  // The iteration only appends: what it added is counted in its own messages.
  const size_t first_added = history.size();
  LlmResult<LlmResponse> response =
      agent.llm().complete_with_tools(agent.kept_session().model_messages(history), agent.tool_specs());
  // Nothing is appended on a model error, so the history stays as it was.
  if (!response.ok()) return IterationError{response.error().display()};

  push_session_message(history, assistant_payload(response.value()));
  const SessionMessage& assistant = history.back();
  const std::string assistant_id = assistant.message_id;
  std::vector<ToolCall> calls = read_native_tool_calls(assistant.payload);
  if (calls.empty()) {
    const std::string content = string_member_or_empty(assistant.payload, "content");
    if (std::optional<ToolCall> call = find_text_tool_call(content)) calls.push_back(std::move(*call));
  }
  // The content is trimmed only for the blank test; the answer keeps its white space.
  if (calls.empty()) {
    std::string content = string_member_or_empty(assistant.payload, "content");
    if (trim_white_space(content).empty()) return IterationError{"Model returned an empty response with no tool calls."};
    return FinalAnswer{std::move(content)};
  }

  ToolsExecuted executed;
  std::vector<SessionMessage> tool_messages;
  for (ToolCall& call : calls) {
    json::Value payload =
        agent.tool_executor().execute_tool_call_message(agent.registry(), call.name, call.arguments, context, call.id);
    executed.calls.push_back(
        ExecutedToolCall{call.name, string_member_or_empty(payload, "content"), call.id, std::move(call.arguments)});
    tool_messages.push_back(SessionMessage::create(std::move(payload), assistant_id));
  }
  for (SessionMessage& message : tool_messages) history.push_back(std::move(message));

  // Counts the tool_calls arrays in every message this iteration added; a text tool call adds
  // none, so added stays 0 and the next phase is Act.
  executed.added = count_native_tool_calls(std::span<const SessionMessage>(history).subspan(first_added));
  executed.next_phase = executed.added > 0 ? AgentLoopPhase::Observe : AgentLoopPhase::Act;
  return executed;
}

}  // namespace tovi::core
