// Session files: one pretty-printed JSON array of stored messages per session.
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/message/session_message.h"

namespace tovi::core {

// The file's text: the stored form of every message in order, pretty-printed with a two-space
// indent and no final newline; an empty history is "[]".
std::string encode_session_file(const SessionHistory& history);

// The messages' part of that text: for each message, "\n  " (",\n  " after an earlier element)
// and its stored form as an element of the file's array, appended to `out`. The text of a history
// that is not empty is "[" + this for all its messages + "\n]", so the text of a history that
// grew is that of its earlier messages with the new ones' appended.
void append_session_elements(std::string& out, std::span<const SessionMessage> messages, bool after_others);

// The file's text in three pieces around `elements`, the messages' part of a whole history (empty
// for none): written one after the other they are the text encode_session_file gives.
std::array<std::string_view, 3> session_file_pieces(std::string_view elements);

// The history stored at `path`; empty when there is no file. Errors: "Failed to check session
// state: {}", "Failed to read session state: {}" (also for text that is not UTF-8), "Failed to
// parse session state: {}" (anything but one JSON array) and "Failed to decode session messages.".
Result<SessionHistory> load_session_file(const std::filesystem::path& path);

// As load_session_file for a file that is there (the look whether it is there already made).
Result<SessionHistory> read_session_file(const std::filesystem::path& path);

// Creates the file's folder when missing and replaces the file's whole content atomically.
Status write_session_file(const std::filesystem::path& path, const SessionHistory& history);

}  // namespace tovi::core
