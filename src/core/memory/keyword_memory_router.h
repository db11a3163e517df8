// The router of the default memory set: picks stores by fixed English phrases in the query.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/memory/memory_router.h"

namespace tovi::core {

// Phrases are lower-case ASCII and are tested as plain substrings of the trimmed, ASCII
// lower-cased query; the continuation words must be the whole first word of a query of one to
// four words.
inline constexpr std::array<std::string_view, 6> SUMMARY_PHRASES = {
    "summarize", "summary", "what have we done", "what did we do", "recap", "give me a summary"};
inline constexpr std::array<std::string_view, 10> RECALL_PHRASES = {
    "remember", "recall", "what is my", "what's my", "who is",
    "who am i", "my name", "my preference", "my favorite", "my favourite"};
inline constexpr std::array<std::string_view, 8> CONTINUATION_WORDS = {"ok",  "do",   "go",   "now",
                                                                       "yes", "okay", "sure", "continue"};

class KeywordMemoryRouter final : public MemoryRouter {
 public:
  // `available`: the store names this router may choose, in order.
  explicit KeywordMemoryRouter(std::vector<std::string> available);

  // Summary phrases route to "summary"; else recall phrases to "structured", "summary"; else a
  // short query led by a continuation word to "sliding_window"; else "sliding_window",
  // "structured". Only available names are kept; the limit is always 6.
  MemoryRoute route(std::string_view query) override;

  // The wanted names that are available (compared exactly), in the wanted order.
  std::vector<std::string> filter_available(const std::vector<std::string_view>& wanted) const;

 private:
  std::vector<std::string> available_;
};

}  // namespace tovi::core
