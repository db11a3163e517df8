// The host-driven agent loop: the host runs the whole turn from one JSON request and answers
// with one JSON reply; the core prepares the session before and completes the turn after.
//
// Request (compact, members in this order): "session_id", "user_message", "agent_name",
// "model", "max_iterations", "system_prompt" (the stored system message's content, "" without
// one), "messages" (every payload of the history, ending with this turn's user message),
// "tools" (the tool catalogue), "agent_dir", "workspace_dir", "sessions_dir".
//
// Reply: an object {"content" (or "output"), "steps", "messages"} or the array [content, steps,
// messages]; any other text (or one that does not read as such a reply) is the answer itself.
// The loop emits no log events. A turn it ends on its own error is Failed; the host's answer
// leaves the outcome Unknown.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/agent/agent_loop.h"
#include "json/value.h"

namespace tovi::core {

struct CallbackAgentLoopRequest {
  std::string session_id;
  std::string user_message;
  std::string agent_name;
  std::string model;
  uint64_t max_iterations = 0;
  std::string system_prompt;
  json::Array messages;
  json::Value tools;
  std::string agent_dir;
  std::string workspace_dir;
  std::string sessions_dir;
};

struct CallbackAgentLoopResponse {
  std::string content;
  std::vector<ExecutionStep> steps;
  std::optional<json::Array> messages;  // null counts as absent
};

// The request as compact JSON.
std::string write_callback_loop_request(const CallbackAgentLoopRequest& request);

// The reply read strictly: "content"/"output" a string (one of them at most), "steps" an array of
// steps ({"index", "phase", "kind", "detail"} or the four as an array), "messages" an array or
// null; other members ignored; any repeated member is an error.
Result<CallbackAgentLoopResponse> read_callback_loop_response(std::string_view reply);

// The trimmed content of the last assistant message with non-blank string content.
std::optional<std::string> last_assistant_content(const std::optional<json::Array>& messages);

class CallbackAgentLoop final : public AgentLoop {
 public:
  explicit CallbackAgentLoop(std::shared_ptr<AgentLoopHandler> handler) : handler_(std::move(handler)) {}

  AgentRunResult run_turn(Agent& agent, std::string_view session_id, std::string_view user_message,
                          AgentRunOptions options, StepCallback step_callback, LoopExtension extension) override;

 private:
  std::shared_ptr<AgentLoopHandler> handler_;
};

}  // namespace tovi::core
