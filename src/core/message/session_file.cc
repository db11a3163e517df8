#include "core/message/session_file.h"

#include "base/atomic_write.h"
#include "base/guarded_writes.h"
#include "base/file.h"
#include "base/utf8.h"
#include "json/messages.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tovi::core {

// The stored form of each message (SessionMessage::to_value, members in key order) written
// straight from the history, without copying the messages into a tree first.
void append_session_elements(std::string& out, std::span<const SessionMessage> messages, bool after_others) {
  // Sized ahead, so the text is written once without growing.
  size_t size = 0;
  for (const SessionMessage& message : messages) {
    size += 100 + message.message_id.size() + message.sender.size() + message.prev_message_id.value_or("").size() +
            json::written_size(message.payload, json::Style::Pretty, 2);
  }
  out.reserve(out.size() + size);
  json::Writer w(out, json::Style::Pretty, 1);
  for (const SessionMessage& message : messages) {
    out.append(after_others ? ",\n  " : "\n  ");
    after_others = true;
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
}

std::array<std::string_view, 3> session_file_pieces(std::string_view elements) {
  if (elements.empty()) return {"[]", "", ""};
  return {"[", elements, "\n]"};
}

std::string encode_session_file(const SessionHistory& history) {
  std::string elements;
  append_session_elements(elements, history, false);
  std::string out;
  for (std::string_view piece : session_file_pieces(elements)) out.append(piece);
  return out;
}

namespace {

// A session text in exactly the form this system writes, read straight into the history: an
// array of objects holding "message_id", "payload", "sender" (ids and sender strings) and an
// optional string "prev_message_id", nothing else and nothing twice. Anything else (older forms,
// extra or repeated keys, any error) gives none, and the text is read the general way, which
// decides the result and the message. For these texts both ways give the same history.
std::optional<SessionHistory> read_written_form(std::string_view text) {
  json::Reader r(text);
  json::Value head;
  if (!r.next(head).ok() || !head.is_array() || !r.begin_array().ok()) return std::nullopt;
  SessionHistory history;
  auto read_string = [&r](std::string& out) {
    json::Value v;
    if (!r.next(v).ok() || !v.is_string()) return false;
    out = std::move(v.as_string());
    return true;
  };
  for (;;) {
    Result<bool> more = r.next_element();
    if (!more.ok()) return std::nullopt;
    if (!*more) break;
    if (!r.next(head).ok() || !head.is_object() || !r.begin_object().ok()) return std::nullopt;
    SessionMessage message;
    bool id = false, payload = false, sender = false, prev = false;
    std::string_view key;
    for (;;) {
      Result<bool> member = r.next_key(key);
      if (!member.ok()) return std::nullopt;
      if (!*member) break;
      bool ok = false;
      if (key == "payload" && !payload) {
        payload = ok = r.read_value(message.payload).ok();
      } else if (key == "message_id" && !id) {
        id = ok = read_string(message.message_id);
      } else if (key == "sender" && !sender) {
        sender = ok = read_string(message.sender);
      } else if (key == "prev_message_id" && !prev) {
        prev = ok = read_string(message.prev_message_id.emplace());
      }
      if (!ok) return std::nullopt;
    }
    if (!id || !payload || !sender) return std::nullopt;
    history.push_back(std::move(message));
  }
  if (!r.finish().ok()) return std::nullopt;
  return history;
}

// The history a session file's text holds.
Result<SessionHistory> parse_session_file(std::string_view text) {
  if (std::optional<Utf8Error> bad = validate_utf8(text)) {
    return fail("Failed to read session state: " + utf8_error_text(*bad));
  }
  if (std::optional<SessionHistory> written = read_written_form(text)) return std::move(*written);
  Result<json::Value> parsed = json::parse(text);
  if (!parsed.ok()) return fail("Failed to parse session state: " + parsed.error());
  if (!parsed->is_array()) {
    return fail("Failed to parse session state: " + json::invalid_type(*parsed, "a sequence"));
  }
  std::optional<SessionHistory> history = decode_session_messages(std::move(parsed->as_array()));
  if (!history) return fail("Failed to decode session messages.");
  return std::move(*history);
}

}  // namespace

Result<SessionHistory> load_session_file(const std::filesystem::path& path) {
  Result<bool> exists = path_exists(path);
  if (!exists.ok()) return fail("Failed to check session state: " + exists.error());
  if (!*exists) return SessionHistory{};
  return read_session_file(path);
}

Result<SessionHistory> read_session_file(const std::filesystem::path& path) {
  Result<std::string> text = read_file(path);
  if (!text.ok()) return fail("Failed to read session state: " + text.error());
  return parse_session_file(*text);
}

Status write_session_file(const std::filesystem::path& path, const SessionHistory& history, WriteStep* failed_step) {
  std::string elements;
  append_session_elements(elements, history, false);
  WriteStep step = WriteStep::Write;
  Status written =
      write_file_atomic_making_folder(path, session_file_pieces(elements), step, nullptr, &guarded_write_allowed);
  if (failed_step != nullptr) *failed_step = step;
  return written;
}

}  // namespace tovi::core
