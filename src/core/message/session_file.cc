#include "core/message/session_file.h"

#include "base/file.h"
#include "base/utf8.h"
#include "json/messages.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tovi::core {

std::string encode_session_file(const SessionHistory& history) {
  json::Array stored;
  stored.reserve(history.size());
  for (const SessionMessage& message : history) stored.push_back(message.to_value());
  return json::write_pretty(json::Value(std::move(stored)));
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
  if (path.has_parent_path()) {
    if (Status created = create_dir_all(path.parent_path()); !created.ok()) return created;
  }
  return write_file_atomic(path, encode_session_file(history));
}

}  // namespace tovi::core
