// The store "sliding_window": per key, the most recent messages of the conversation in a file
// of JSON lines, recalled newest last as entries of kind recent.
//
// File: <memory folder>/sliding_window/<memory_file_key(key)>.jsonl, the window's messages
// oldest first, each one compact JSON object {"role","content","timestamp_ns"} and a line
// feed. A record adds two messages and keeps at most twice `max_exchanges` of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time_ns.h"
#include "core/memory/memory_backend.h"

namespace tovi::core {

inline constexpr uint64_t DEFAULT_MAX_EXCHANGES = 10;
inline constexpr float RECENT_MESSAGE_SCORE = 0.7f;

// One message of the window.
struct StoredMessage {
  std::string role;     // "user" or "assistant" as written here; any text is read
  std::string content;  // the message text, unchanged
  u128 timestamp_ns = 0;

  bool operator==(const StoredMessage&) const = default;
};

// <dir>/sliding_window/<file key>.jsonl
std::filesystem::path sliding_window_memory_path(const std::filesystem::path& dir, std::string_view key);

class SlidingWindowMemory final : public MemoryBackend {
 public:
  SlidingWindowMemory(std::filesystem::path dir, uint64_t max_exchanges);

  std::string_view name() const override { return "sliding_window"; }
  // Appends the user message (time t) and the reply (t + 1), trims the window, rewrites the file.
  Status record(std::string_view key, std::string_view user, std::string_view assistant) override;
  // The last `limit` messages, oldest first, as "recent-{i}" entries "{role}: {content}" with
  // score 0.7. The query is not read.
  Result<std::vector<MemoryEntry>> recall(std::string_view key, std::string_view query, uint64_t limit) override;
  Status flush(std::string_view key) override;

  // The key's messages, oldest first; a missing file is an empty window and unreadable lines
  // are skipped.
  Result<std::vector<StoredMessage>> load(std::string_view key) const;
  // Rewrites the key's file with the messages.
  Status save(std::string_view key, const std::vector<StoredMessage>& messages) const;

 private:
  std::filesystem::path dir_;
  uint64_t max_exchanges_;
};

}  // namespace tovi::core
