/*
 * Routes a memory query to store names by normalising it, testing the fixed phrase tables in
 * priority order, and keeping only names given at construction.
 */
#include "core/memory/keyword_memory_router.h"

#include <algorithm>
#include <utility>

#include "base/white_space.h"
#include "core/memory/memory_text.h"

namespace tovi::core {
namespace {

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) { return contains(text, p); });
}

std::vector<std::string_view> wanted_stores(std::string_view text) {
  // Summary phrases are tested first, so "recap what i remember" routes to summary alone even
  // though it also holds a recall phrase.
  if (contains_any(text, SUMMARY_PHRASES)) return {"summary"};
  if (contains_any(text, RECALL_PHRASES)) return {"structured", "summary"};
  std::vector<std::string_view> words = split_white_space(text);
  // "ok go on" has three words led by "ok" and takes only the window; "ok, go on" does not, since
  // the comma stays part of the first word.
  if (!words.empty() && words.size() <= 4 &&
      std::find(CONTINUATION_WORDS.begin(), CONTINUATION_WORDS.end(), words.front()) != CONTINUATION_WORDS.end()) {
    return {"sliding_window"};
  }
  return {"sliding_window", "structured"};
}

}  // namespace

KeywordMemoryRouter::KeywordMemoryRouter(std::vector<std::string> available) : available_(std::move(available)) {}

MemoryRoute KeywordMemoryRouter::route(std::string_view query) {
  std::string valid = valid_utf8(query);
  std::string text = ascii_lowercase(trim_white_space(valid));
  return MemoryRoute{filter_available(wanted_stores(text)), MEMORY_ROUTE_LIMIT};
}

std::vector<std::string> KeywordMemoryRouter::filter_available(const std::vector<std::string_view>& wanted) const {
  std::vector<std::string> kept;
  for (std::string_view name : wanted) {
    if (std::find(available_.begin(), available_.end(), name) != available_.end()) kept.emplace_back(name);
  }
  return kept;
}

}  // namespace tovi::core
