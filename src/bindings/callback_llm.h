// The host-backed model provider: the host's `ToviLlmHandler` behind the core's `LlmProvider`.
//
// Each model call writes the conversation and the offered tools as two compact JSON texts, calls
// the host's `complete` with the agent's model text and reads the reply into an `LlmResponse`:
// - strictly, as a whole response record {"content", "usage"?, "tool_calls", "model",
//   "finish_reason"?} (or the five as an array), taken unchanged;
// - otherwise leniently: a JSON object gives its string "content" and its "tool_calls" elements
//   written back as compact JSON; any other JSON value gives an empty answer; a text that is not
//   JSON is the answer itself, exactly as it came. Lenient answers carry the provider's model and
//   the finish reason "stop".
// No reply makes the call fail; a failed host call is a Provider error with its failure text.
// The provider is owned by one agent and called on its worker thread. It keeps the messages of
// its last call and their text, so that a conversation that only grew since is written by
// appending the new messages; the text is always that of `write_llm_messages_json`.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/callback_interfaces.h"
#include "core/agent/llm_provider.h"

namespace tovi::bindings {

// [{"role": "System"|"User"|"Assistant"|"Tool", "content": ..., "tool_call_id"?: ...}, ...].
std::string write_llm_messages_json(const std::vector<core::LlmMessage>& messages);

// That text kept for a conversation that grows from one call to the next: a conversation that
// begins with the messages of the last call gets their text with the new messages' appended;
// any other is written whole. Holds a copy of the last call's messages.
class LlmMessagesText {
 public:
  // The text of `messages`; valid until the next call.
  std::string_view text(const std::vector<core::LlmMessage>& messages);

 private:
  std::vector<core::LlmMessage> messages_;
  std::string text_;  // the text of `messages_`
};

// [{"name": ..., "description": ... or null}, ...].
std::string write_llm_tools_json(const std::vector<core::LlmToolSpec>& tools);

// The host's reply text read strictly, else leniently (see above). Never fails.
core::LlmResponse read_llm_reply(std::string_view reply, std::string_view model);

class CallbackLlm final : public core::LlmProvider {
 public:
  CallbackLlm(std::string model, std::shared_ptr<ToviLlmHandler> handler)
      : model_(std::move(model)), handler_(std::move(handler)) {}

  core::LlmResult<core::LlmResponse> complete(const std::vector<core::LlmMessage>& messages) override;
  core::LlmResult<std::unique_ptr<core::LlmStream>> stream(const std::vector<core::LlmMessage>& messages) override;
  core::LlmResult<core::LlmResponse> complete_with_tools(const std::vector<core::LlmMessage>& messages,
                                                         const std::vector<core::LlmToolSpec>& tools) override;
  // "python".
  std::string name() const override;
  // Empty.
  std::vector<std::string> models() const override;

 private:
  std::string model_;
  std::shared_ptr<ToviLlmHandler> handler_;
  LlmMessagesText messages_text_;
};

}  // namespace tovi::bindings
