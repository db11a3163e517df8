/*
 * Picks user facts out of each user message by fixed phrases, stores them per key in a JSON map,
 * and recalls them by word overlap with a query. `record` validates and trims the text, matches
 * the phrase lists against an ASCII lower-cased copy, and merges new items into the loaded map by
 * item key before rewriting the file. `recall` loads the map, scores every item against the
 * query's cleaned words with `score_item`, ranks the hits with `rank_memory_entries`, and keeps
 * the best `limit`. Nothing is cached between calls.
 */
#include "core/memory/structured_memory.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/time_ns.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "core/memory/memory_file.h"
#include "core/memory/memory_file_key.h"
#include "core/memory/memory_json.h"
#include "core/memory/memory_ranking.h"
#include "core/memory/memory_text.h"

namespace tovi::core {
namespace {

constexpr std::string_view kLabel = "structured memory";

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The characters up to the first whitespace character of a valid UTF-8 text.
std::string_view first_word(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = pos;
    // The scan decodes whole code points, so a multibyte space ends the word too. `pos` stops at
    // the start of that space, so none of its bytes are included.
    if (is_white_space(utf8_decode(text, next))) break;
    pos = next;
  }
  return text.substr(0, pos);
}

// Lower-cased, split at whitespace, non-alphanumeric ASCII and every non-ASCII byte stripped
// from both ends of each word, empty words dropped.
std::vector<std::string> query_words(std::string_view query) {
  // Validating before splitting meets the valid-UTF-8 precondition of `split_white_space`.
  // Lower-casing matches the lower-cased haystack in `score_item`.
  std::string lowered = ascii_lowercase(valid_utf8(query));
  std::vector<std::string> words;
  for (std::string_view piece : split_white_space(lowered)) {
    // The trim works byte by byte, so any non-ASCII byte counts as punctuation: "Paris!" becomes
    // "paris", "café" becomes "caf", and "..." disappears.
    size_t begin = 0;
    size_t end = piece.size();
    while (begin < end && !is_ascii_alnum(piece[begin])) ++begin;
    while (end > begin && !is_ascii_alnum(piece[end - 1])) --end;
    if (end > begin) words.emplace_back(piece.substr(begin, end - begin));
  }
  return words;
}

MemoryEntryKind entry_kind(StructuredItemKind kind) {
  // Every kind other than Entity maps to Preference.
  return kind == StructuredItemKind::Entity ? MemoryEntryKind::Entity : MemoryEntryKind::Preference;
}

}  // namespace

std::filesystem::path structured_memory_path(const std::filesystem::path& dir, std::string_view key) {
  return dir / "structured" / (memory_file_key(key) + ".json");
}

std::optional<std::string> extract_after_prefix(std::string_view text, std::string_view lowered,
                                                const std::array<std::string_view, 4>& phrases) {
  for (std::string_view phrase : phrases) {
    // The phrase may occur anywhere, not only at the start: "hi, i am tom" matches "i am ".
    // Offsets found in `lowered` index `text` directly, because ASCII lower-casing keeps every
    // byte in place.
    size_t at = lowered.find(phrase);
    if (at == std::string_view::npos) continue;
    // The value is cut from the original text so the user's casing survives: "My name is Ada."
    // gives "Ada".
    std::string_view value = trim_white_space(text.substr(at + phrase.size()));
    while (!value.empty() && (value.back() == '.' || value.back() == '!' || value.back() == '?')) {
      value.remove_suffix(1);
    }
    // The first phrase in list order wins, even when a later phrase occurs earlier in the text.
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<MemoryEntry> score_item(const std::vector<std::string>& query_words, const StructuredItem& item) {
  // An empty or all-punctuation query has no words, so it recalls no item.
  if (query_words.empty()) return std::nullopt;
  std::string haystack = item.key;
  haystack += ' ';
  haystack += item.content;
  // Query words hold no whitespace, so the joining space keeps a word from matching across the end
  // of the key and the start of the content.
  haystack = ascii_lowercase(haystack);
  size_t hits = 0;
  for (const std::string& word : query_words) {
    // The test is a plain substring test, so "cat" hits "concatenate", and a repeated query word
    // counts once per occurrence.
    if (contains(haystack, word)) ++hits;
  }
  if (hits == 0) return std::nullopt;
  // For example, 3 query words with 2 found gives a score of 2/3, about 0.67.
  float score = std::min(static_cast<float>(hits) / static_cast<float>(query_words.size()), 1.0f);
  return MemoryEntry{item.timestamp_ns, item.key, item.content, score, entry_kind(item.kind)};
}

StructuredMemory::StructuredMemory(std::filesystem::path dir) : dir_(std::move(dir)) {}

Status StructuredMemory::record(std::string_view key, std::string_view user, std::string_view assistant) {
  (void)assistant;
  const std::string valid = valid_utf8(user);
  const std::string_view text = trim_white_space(valid);
  const std::string lowered = ascii_lowercase(text);
  const u128 t = now_ns();

  std::vector<StructuredItem> made;
  // One message can yield both a name and a preference.
  if (std::optional<std::string> name = extract_after_prefix(text, lowered, NAME_PREFIXES)) {
    made.push_back(StructuredItem{"name", std::move(*name), StructuredItemKind::Entity, t});
  }
  if (std::optional<std::string> liked = extract_after_prefix(text, lowered, PREFERENCE_PREFIXES)) {
    std::string word(first_word(*liked));
    if (word.empty()) word = "value";
    // The preference is stamped one nanosecond after the name, except at the u128 maximum, where
    // it keeps t.
    const u128 later = t == std::numeric_limits<u128>::max() ? t : t + 1;
    made.push_back(StructuredItem{"preference:" + word, std::move(*liked), StructuredItemKind::Preference, later});
  }
  // A message without a fact returns before loading, so no file is read or written.
  if (made.empty()) return ok_status();

  Result<StructuredItems> items = load(key);
  if (!items.ok()) return std::move(items).take_error();
  // Assignment replaces any item under the same key, so a newer name or preference overwrites the
  // older one. The key is copied out first, so moving it into the map leaves the item's own key
  // intact.
  for (StructuredItem& item : made) {
    std::string item_key = item.key;
    (*items)[std::move(item_key)] = std::move(item);
  }
  return save(key, *items);
}

Result<std::vector<MemoryEntry>> StructuredMemory::recall(std::string_view key, std::string_view query,
                                                          uint64_t limit) {
  Result<StructuredItems> items = load(key);
  if (!items.ok()) return std::move(items).take_error();
  const std::vector<std::string> words = query_words(query);
  std::vector<MemoryEntry> entries;
  // Items are visited in map key order, so entries with equal score and timestamp stay in that
  // order after the stable ranking.
  for (const auto& [item_key, item] : *items) {
    if (std::optional<MemoryEntry> entry = score_item(words, item)) entries.push_back(std::move(*entry));
  }
  rank_memory_entries(entries);
  // Ranking comes before the cut so the best `limit` survive; a limit of 0 returns nothing.
  if (entries.size() > limit) entries.resize(static_cast<size_t>(limit));
  return entries;
}

Status StructuredMemory::flush(std::string_view key) {
  (void)key;
  return ok_status();
}

Result<StructuredItems> StructuredMemory::load(std::string_view key) const {
  Result<std::optional<std::string>> text = read_memory_file(structured_memory_path(dir_, key), kLabel);
  if (!text.ok()) return std::move(text).take_error();
  if (!text->has_value()) return StructuredItems{};
  Result<StructuredItems> items = parse_structured_items(**text);
  // A file that exists but does not parse is an error, unlike a missing file, so `record` fails
  // instead of overwriting it.
  if (!items.ok()) return fail("Failed to parse structured memory: " + items.error());
  return items;
}

Status StructuredMemory::save(std::string_view key, const StructuredItems& items) const {
  return write_memory_file(structured_memory_path(dir_, key), kLabel, structured_items_to_pretty_json(items));
}

}  // namespace tovi::core
