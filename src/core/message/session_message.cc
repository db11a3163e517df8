/*
 * Builds session messages and reads them back from stored JSON. `create` gives a fresh id, keeps
 * the given previous id and repairs broken UTF-8 in the payload's top-level strings. `from_value`
 * accepts either the wrapped form with a "payload" member or a bare chat message with a string
 * "role", and gives an id from the element's position when none is stored. `decode_all` runs
 * `from_value` over an array in order and stops at the first element that fails;
 * `decode_session_messages` drops that error text, while `decode_custom_loop_messages` keeps it.
 */
#include "core/message/session_message.h"

#include "base/ids.h"
#include "base/utf8.h"

namespace tovi::core {
namespace {

const std::string* string_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  return member ? member->get_string() : nullptr;
}

std::optional<std::string> optional_string_member(const json::Value& value, std::string_view key) {
  if (const std::string* text = string_member(value, key)) return *text;
  return std::nullopt;
}

// The same, moved out of a value that is dropped afterwards.
std::optional<std::string> take_string_member(json::Value& value, std::string_view key) {
  json::Value* member = value.find(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::move(member->as_string());
}

// Texts the system puts into a payload (the message, the model's answer, a tool's output) end up
// in the session file, which must always read back: a broken UTF-8 sequence becomes U+FFFD.
void make_texts_valid(json::Value& payload) {
  // Only an object payload is repaired, and only its direct members; strings nested deeper, or a
  // payload that is itself a string, are stored as given.
  json::Object* members = payload.get_object() ? &payload.as_object() : nullptr;
  if (members == nullptr) return;
  for (auto& member : *members) {
    if (member.second.is_string() && !is_valid_utf8(member.second.as_string())) {
      member.second = json::Value(utf8_lossy(member.second.as_string()));
    }
  }
}

std::string legacy_id(uint64_t index) { return "legacy-msg-" + std::to_string(index); }

}  // namespace

SessionMessage SessionMessage::create(json::Value payload, std::optional<std::string> prev_message_id) {
  make_texts_valid(payload);
  SessionMessage message;
  const std::string* role = string_member(payload, "role");
  // A missing or non-string role makes the sender "assistant".
  message.sender = role ? *role : "assistant";
  message.message_id = new_message_id();
  message.prev_message_id = std::move(prev_message_id);
  message.payload = std::move(payload);
  return message;
}

std::optional<SessionMessage> SessionMessage::from_value(json::Value value, uint64_t index) {
  // A non-object or an empty object is never a message.
  if (!value.is_object() || value.size() == 0) return std::nullopt;
  // Any "payload" member, whatever its type, selects the wrapped form. A missing or non-string
  // "message_id" gives the position id, so the fourth element (index 3) becomes "legacy-msg-3".
  if (json::Value* payload = value.find("payload")) {
    SessionMessage message;
    std::optional<std::string> id = take_string_member(value, "message_id");
    message.message_id = id ? std::move(*id) : legacy_id(index);
    message.prev_message_id = take_string_member(value, "prev_message_id");
    std::optional<std::string> sender = take_string_member(value, "sender");
    if (!sender) sender = optional_string_member(*payload, "role");
    message.sender = sender ? std::move(*sender) : std::string("assistant");
    // The members taken above were only moved out of, not removed, so `payload` still points into
    // `value` here.
    message.payload = std::move(*payload);
    return message;
  }
  // A bare message needs a string "role". For example, {"role":"user","content":"hi"} at index 0
  // becomes id "legacy-msg-0" with sender "user", and the whole object becomes its payload.
  std::optional<std::string> role = optional_string_member(value, "role");
  if (!role) return std::nullopt;
  SessionMessage message;
  message.message_id = legacy_id(index);
  message.sender = std::move(*role);
  message.payload = std::move(value);
  return message;
}

json::Value SessionMessage::to_value() const {
  json::Value out = json::Value::object();
  out.set("message_id", message_id);
  out.set("sender", sender);
  out.set("payload", payload);
  if (prev_message_id) out.set("prev_message_id", *prev_message_id);
  return out;
}

namespace {

// Fails at the first element that cannot be a message, naming its position counted from 1.
Result<SessionHistory> decode_all(json::Array values) {
  SessionHistory history;
  history.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    std::optional<SessionMessage> message = SessionMessage::from_value(std::move(values[i]), i);
    // The position is counted from 1, so a bad first element (index 0) is reported as "index 1".
    if (!message) return fail("Invalid custom loop message payload at index " + std::to_string(i + 1));
    history.push_back(std::move(*message));
  }
  return history;
}

}  // namespace

void push_session_message(SessionHistory& history, json::Value payload) {
  std::optional<std::string> prev;
  // Linking to the last id keeps the history a chain; the first message of an empty history has no
  // previous id.
  if (!history.empty()) prev = history.back().message_id;
  history.push_back(SessionMessage::create(std::move(payload), std::move(prev)));
}

std::optional<SessionHistory> decode_session_messages(json::Array values) {
  Result<SessionHistory> history = decode_all(std::move(values));
  if (!history.ok()) return std::nullopt;
  return std::move(history).value();
}

Result<SessionHistory> decode_custom_loop_messages(json::Array values) { return decode_all(std::move(values)); }

}  // namespace tovi::core
