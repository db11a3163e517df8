/*
 * Turns a stored session payload into the message the model provider is given, and names roles for
 * the host. `from_payload` accepts a payload only when its "role" is one of the four lowercase
 * names, so "User" gives nothing; "content" and "tool_call_id" are copied only when they are
 * strings.
 */
#include "core/message/llm_message.h"

namespace tovi::core {
namespace {

std::optional<Role> role_from_text(std::string_view text) {
  if (text == "system") return Role::System;
  if (text == "user") return Role::User;
  if (text == "assistant") return Role::Assistant;
  if (text == "tool") return Role::Tool;
  return std::nullopt;
}

}  // namespace

std::string_view role_name(Role role) {
  switch (role) {
    case Role::System: return "System";
    case Role::User: return "User";
    case Role::Assistant: return "Assistant";
    case Role::Tool: return "Tool";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an integer, which
  // is then named as a user.
  return "User";
}

std::optional<LlmMessage> LlmMessage::from_payload(const json::Value& payload) {
  const json::Value* role_value = payload.find("role");
  if (role_value == nullptr || !role_value->is_string()) return std::nullopt;
  std::optional<Role> role = role_from_text(role_value->as_string());
  if (!role) return std::nullopt;
  LlmMessage message;
  message.role = *role;
  // A content that is not a string, such as an array of parts, leaves the text empty instead of
  // dropping the message.
  if (const json::Value* content = payload.find("content"); content && content->is_string()) {
    message.content = content->as_string();
  }
  if (const json::Value* id = payload.find("tool_call_id"); id && id->is_string()) {
    message.tool_call_id = id->as_string();
  }
  return message;
}

}  // namespace tovi::core
