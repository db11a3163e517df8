// Session files: one pretty-printed JSON array of stored messages per session.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "core/message/session_message.h"

namespace tovi::core {

// The file's text: the stored form of every message in order, pretty-printed with a two-space
// indent and no final newline; an empty history is "[]".
std::string encode_session_file(const SessionHistory& history);

// The history stored at `path`; empty when there is no file. Errors: "Failed to check session
// state: {}", "Failed to read session state: {}" (also for text that is not UTF-8), "Failed to
// parse session state: {}" (anything but one JSON array) and "Failed to decode session messages.".
Result<SessionHistory> load_session_file(const std::filesystem::path& path);

// Creates the file's folder when missing and replaces the file's whole content atomically.
Status write_session_file(const std::filesystem::path& path, const SessionHistory& history);

}  // namespace tovi::core
