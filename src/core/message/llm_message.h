// The messages handed to the model provider.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace tovi::core {

// The speaker of one message. Written to the host as "System", "User", "Assistant", "Tool".
enum class Role : uint8_t { System, User, Assistant, Tool };

std::string_view role_name(Role role);

struct LlmMessage {
  Role role = Role::User;
  std::string content;
  // Present on a tool result that answers a call that carried an id.
  std::optional<std::string> tool_call_id;

  // The model's view of a stored session payload: an object whose "role" is exactly "system",
  // "user", "assistant" or "tool"; "content" when it is a string (else empty); "tool_call_id"
  // when it is a string. Anything else gives nothing, and the model does not see that message.
  static std::optional<LlmMessage> from_payload(const json::Value& payload);

  bool operator==(const LlmMessage&) const = default;
};

}  // namespace tovi::core
