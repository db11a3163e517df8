// Session messages: one entry of a session history and its stored JSON form.
//
// Stored form: {"message_id", "payload", "prev_message_id" (only when present), "sender"}.
// Older files may hold records without an identifier ("legacy-msg-{position}") or bare chat
// messages ({"role": ..., ...}); both read back and are written in the wrapped form next time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/value.h"

namespace tovi::core {

struct SessionMessage {
  std::string message_id;
  std::string sender;
  std::optional<std::string> prev_message_id;
  json::Value payload;

  // A new message "msg-{now ns}"; its sender is the payload's string "role", else "assistant".
  // A top-level text member of the payload that is not valid UTF-8 is stored with U+FFFD in
  // place of the broken sequences, so the session file always reads back.
  static SessionMessage create(json::Value payload, std::optional<std::string> prev_message_id);

  // One element of a stored list at `index` (from 0); nothing when it cannot be a message.
  static std::optional<SessionMessage> from_value(json::Value value, uint64_t index);

  // The stored form.
  json::Value to_value() const;

  bool operator==(const SessionMessage&) const = default;
};

using SessionHistory = std::vector<SessionMessage>;

// Appends a new message linked to the history's last message (none for an empty history).
void push_session_message(SessionHistory& history, json::Value payload);

// Every element decoded in order; nothing when any element cannot be a message.
std::optional<SessionHistory> decode_session_messages(json::Array values);

// The same for a host loop's "messages"; the first element that cannot be a message fails with
// "Invalid custom loop message payload at index {}" (counted from 1).
Result<SessionHistory> decode_custom_loop_messages(json::Array values);

}  // namespace tovi::core
