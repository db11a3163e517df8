// One iteration of the built-in loop: the model call and the batch of tool calls it asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/agent/execution_step.h"
#include "core/message/session_message.h"
#include "core/tooling/tool_context.h"
#include "json/value.h"

namespace tovi::core {

class Agent;

// One tool call that ran, for the loop's step details.
struct ExecutedToolCall {
  std::string name;
  std::string output;  // the tool message's "content" when a string, else empty
  std::optional<std::string> id;
  json::Value arguments;
};

struct ToolsExecuted {
  std::vector<ExecutedToolCall> calls;  // in call order, never empty
  uint64_t added = 0;                   // native tool calls the iteration added to the history
  AgentLoopPhase next_phase = AgentLoopPhase::Act;  // Observe after native calls, else Act
};

struct FinalAnswer {
  std::string answer;  // the model's content as it came
};

struct IterationError {
  std::string message;
};

using IterationOutcome = std::variant<ToolsExecuted, FinalAnswer, IterationError>;

// The number of elements of every "tool_calls" array in the messages' payloads.
uint64_t count_native_tool_calls(std::span<const SessionMessage> messages);

// Asks the model with the whole history and the catalogue's tools, appends its answer as an
// assistant message and, when it asks for tools, runs them one after another and appends their
// tool messages (each linked to the assistant message). Errors: the model's error text, or
// "Model returned an empty response with no tool calls." (the blank answer stays in the history).
IterationOutcome run_loop_iteration(Agent& agent, SessionHistory& history, const ToolContext& context);

}  // namespace tovi::core
