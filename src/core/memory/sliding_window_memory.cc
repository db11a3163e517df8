/*
 * Keeps each key's recent conversation as a JSON-lines file. `record` loads the whole window,
 * appends the user message and the reply, trims to the newest messages and rewrites the file.
 * `recall` loads the file again and turns its tail into recent entries. Between calls only the
 * folder and the exchange limit are held, so every call reads the file first.
 */
#include "core/memory/sliding_window_memory.h"

#include <limits>
#include <utility>

#include "core/memory/memory_file.h"
#include "core/memory/memory_file_key.h"
#include "core/memory/memory_json.h"
#include "core/memory/memory_text.h"

namespace tovi::core {
namespace {

constexpr std::string_view kLabel = "sliding window memory";

}  // namespace

std::filesystem::path sliding_window_memory_path(const std::filesystem::path& dir, std::string_view key) {
  return dir / "sliding_window" / (memory_file_key(key) + ".jsonl");
}

SlidingWindowMemory::SlidingWindowMemory(std::filesystem::path dir, uint64_t max_exchanges)
    : dir_(std::move(dir)), max_exchanges_(max_exchanges) {}

Status SlidingWindowMemory::record(std::string_view key, std::string_view user, std::string_view assistant) {
  Result<std::vector<StoredMessage>> messages = load(key);
  if (!messages.ok()) return std::move(messages).take_error();
  // The reply is stamped t + 1 so the two messages of one exchange carry distinct timestamps.
  const u128 t = now_ns();
  messages->push_back(StoredMessage{"user", valid_utf8(user), t});
  messages->push_back(StoredMessage{"assistant", valid_utf8(assistant), t + 1});
  // The limit is twice the exchange count, saturating at the uint64 maximum when doubling would
  // overflow; for example, max_exchanges 10 keeps 20 messages.
  const uint64_t max_messages =
      max_exchanges_ > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max() : max_exchanges_ * 2;
  if (messages->size() > max_messages) {
    // Drops from the front so only the newest max_messages remain: with 22 messages and a limit of
    // 20, the oldest exchange goes. A limit of 0 empties the window.
    messages->erase(messages->begin(), messages->end() - static_cast<std::ptrdiff_t>(max_messages));
  }
  return save(key, *messages);
}

Result<std::vector<MemoryEntry>> SlidingWindowMemory::recall(std::string_view key, std::string_view query,
                                                             uint64_t limit) {
  (void)query;
  Result<std::vector<StoredMessage>> messages = load(key);
  if (!messages.ok()) return std::move(messages).take_error();
  // The minimum is taken before narrowing, so a 64-bit limit larger than size_t is never
  // truncated.
  const size_t n = limit < messages->size() ? static_cast<size_t>(limit) : messages->size();
  std::vector<MemoryEntry> entries;
  entries.reserve(n);
  // Entries come from the tail, oldest first: with 5 messages and limit 3, first is 2, and
  // messages 2, 3 and 4 become recent-0 to recent-2.
  const size_t first = messages->size() - n;
  for (size_t i = 0; i < n; ++i) {
    StoredMessage& message = (*messages)[first + i];
    entries.push_back(MemoryEntry{message.timestamp_ns, "recent-" + std::to_string(i),
                                  message.role + ": " + message.content, RECENT_MESSAGE_SCORE,
                                  MemoryEntryKind::Recent});
  }
  return entries;
}

// `record` writes the file at once, so there is nothing to flush.
Status SlidingWindowMemory::flush(std::string_view key) {
  (void)key;
  return ok_status();
}

Result<std::vector<StoredMessage>> SlidingWindowMemory::load(std::string_view key) const {
  Result<std::optional<std::string>> text = read_memory_file(sliding_window_memory_path(dir_, key), kLabel, "open");
  if (!text.ok()) return std::move(text).take_error();
  std::vector<StoredMessage> messages;
  // An empty optional means no file, which is an empty window rather than an error.
  if (!text->has_value()) return messages;

  // Lines end at a line feed, which goes with one carriage return before it; a last line
  // without a line feed counts too. Lines that are not a message are skipped.
  std::string_view rest = **text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // When no line feed is left, the rest is the last line. A final line feed leaves rest empty,
    // so no empty trailing line is parsed.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Result<StoredMessage> message = parse_stored_message(line);
    // A line that does not parse is dropped without an error, so a damaged line loses only that
    // message.
    if (message.ok()) messages.push_back(std::move(*message));
  }
  return messages;
}

Status SlidingWindowMemory::save(std::string_view key, const std::vector<StoredMessage>& messages) const {
  std::string content;
  for (const StoredMessage& message : messages) {
    // Each message becomes one JSON line ended by the line feed that `load` splits on, and the
    // whole file is rewritten each time.
    content += stored_message_to_json(message);
    content += '\n';
  }
  return write_memory_file(sliding_window_memory_path(dir_, key), kLabel, content);
}

}  // namespace tovi::core
