// The store "structured": facts about the user picked out of the user's own messages by fixed
// phrases (the user's name, what the user likes), recalled when they share words with a query.
//
// File: <memory folder>/structured/<memory_file_key(key)>.json, one pretty JSON object that
// maps item keys to items {"key","content","kind","timestamp_ns"}. A newer fact replaces the
// item stored under the same item key.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time_ns.h"
#include "core/memory/memory_backend.h"

namespace tovi::core {

// Written in JSON as "Entity" and "Preference".
enum class StructuredItemKind : uint8_t { Entity, Preference };

// One fact.
struct StructuredItem {
  std::string key;      // "name", or "preference:" and one word
  std::string content;  // the fact's text as the user wrote it (may be empty)
  StructuredItemKind kind = StructuredItemKind::Entity;
  u128 timestamp_ns = 0;

  bool operator==(const StructuredItem&) const = default;
};

// The facts of one key by item key. Members are written in this map's order (any order is
// allowed in the file; readers take any).
using StructuredItems = std::map<std::string, StructuredItem>;

// Lower-case phrases, each ending in one space, searched in this order.
inline constexpr std::array<std::string_view, 4> NAME_PREFIXES = {"my name is ", "i am ", "i'm ", "call me "};
inline constexpr std::array<std::string_view, 4> PREFERENCE_PREFIXES = {"i like ", "i prefer ", "my favorite ",
                                                                        "my favourite "};

// <dir>/structured/<file key>.json
std::filesystem::path structured_memory_path(const std::filesystem::path& dir, std::string_view key);

// The first phrase of the list (in list order) found anywhere in `lowered` (the ASCII
// lower-cased copy of `text`) gives the rest of `text` after it, trimmed, with every '.', '!'
// and '?' at its end removed; absent when no phrase occurs. The value may be empty.
std::optional<std::string> extract_after_prefix(std::string_view text, std::string_view lowered,
                                                const std::array<std::string_view, 4>& phrases);

// The entry for an item when some query words occur in its lower-cased "key content" text:
// score = hits / words (capped at 1); absent without words or hits.
std::optional<MemoryEntry> score_item(const std::vector<std::string>& query_words, const StructuredItem& item);

class StructuredMemory final : public MemoryBackend {
 public:
  explicit StructuredMemory(std::filesystem::path dir);

  std::string_view name() const override { return "structured"; }
  // Extracts a name and a preference from the user text and stores them; the assistant text is
  // not read. A message without a fact touches no file.
  Status record(std::string_view key, std::string_view user, std::string_view assistant) override;
  // The facts that share words with the query, best first, at most `limit`.
  Result<std::vector<MemoryEntry>> recall(std::string_view key, std::string_view query, uint64_t limit) override;
  Status flush(std::string_view key) override;

  // The key's facts; a missing file is an empty map.
  Result<StructuredItems> load(std::string_view key) const;
  // Rewrites the key's file with the facts.
  Status save(std::string_view key, const StructuredItems& items) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace tovi::core
