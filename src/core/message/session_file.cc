#include "core/message/session_file.h"

#include "base/file.h"
#include "base/utf8.h"
#include "json/messages.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tovi::core {

// The stored form of each message (SessionMessage::to_value, members in key order) written
// straight from the history, without copying the messages into a tree first.
std::string encode_session_file(const SessionHistory& history) {
  // Sized ahead, so the text is written once without growing.
  size_t size = 2;
  for (const SessionMessage& message : history) {
    size += 96 + message.message_id.size() + message.sender.size() + message.prev_message_id.value_or("").size() +
            json::written_size(message.payload, json::Style::Pretty, 2);
  }
  std::string out;
  out.reserve(size);
  json::Writer w(out, json::Style::Pretty);
  w.begin_array();
  for (const SessionMessage& message : history) {
    w.begin_object();
    w.key("message_id");
    w.string(message.message_id);
    w.key("payload");
    w.value(message.payload);
    if (message.prev_message_id) {
      w.key("prev_message_id");
      w.string(*message.prev_message_id);
    }
    w.key("sender");
    w.string(message.sender);
    w.end_object();
  }
  w.end_array();
  return out;
}

Result<SessionHistory> load_session_file(const std::filesystem::path& path) {
  Result<bool> exists = path_exists(path);
  if (!exists.ok()) return fail("Failed to check session state: " + exists.error());
  if (!*exists) return SessionHistory{};
  Result<std::string> text = read_file(path);
  if (!text.ok()) return fail("Failed to read session state: " + text.error());
  if (std::optional<Utf8Error> bad = validate_utf8(*text)) {
    return fail("Failed to read session state: " + utf8_error_text(*bad));
  }
  Result<json::Value> parsed = json::parse(*text);
  if (!parsed.ok()) return fail("Failed to parse session state: " + parsed.error());
  if (!parsed->is_array()) {
    return fail("Failed to parse session state: " + json::invalid_type(*parsed, "a sequence"));
  }
  std::optional<SessionHistory> history = decode_session_messages(std::move(parsed->as_array()));
  if (!history) return fail("Failed to decode session messages.");
  return std::move(*history);
}

Status write_session_file(const std::filesystem::path& path, const SessionHistory& history) {
  WriteStep step = WriteStep::Write;
  return write_file_atomic_making_folder(path, encode_session_file(history), step);
}

}  // namespace tovi::core
