/*
 * Feeds phrases to the keyword router and checks which memory store names it asks for and in what
 * order. A summary phrase wins over a recall phrase, and a bare acknowledgement or continuation
 * picks the sliding window alone. Anything else falls back to the window plus the structured
 * store. The router then keeps only the names it was built with, in the order the rule wants them.
 */
#include "core/memory/keyword_memory_router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovi::core {
namespace {

using Names = std::vector<std::string>;

// The router's full list of store names; each expected route below is a subset of it, in the order
// the matching rule wants.
const Names kDefault = {"sliding_window", "summary", "structured"};
const Names kSummary = {"summary"};
const Names kRecall = {"structured", "summary"};
const Names kWindow = {"sliding_window"};
const Names kOther = {"sliding_window", "structured"};

TEST(KeywordMemoryRouter, RoutesByPhrases) {
  // Traced cases: extra letters after "summary" still match, and "Ok." and "ok," fail the
  // acknowledgement rule because of the punctuation. "okey" is not a listed word, and five words
  // is too many for it. Leading and trailing whitespace, tabs and U+2003 only separate words.
  struct Case {
    std::string query;
    Names kinds;
  } cases[] = {
      {"Can you give me a recap?", kSummary},
      {"Summarize our chat", kSummary},
      {"Summaryx", kSummary},
      {"what have we done so far", kSummary},
      {"Do you remember my name?", kRecall},
      {"What did we do about my name?", kSummary},  // the summary rule comes first
      {"Who isn't coming?", kRecall},
      {"what's my favourite colour", kRecall},
      {"ok", kWindow},
      {"Yes please", kWindow},
      {"go on then", kWindow},
      {"continue with step two", kWindow},
      {"  \tOKAY now\n", kWindow},
      {"sure\xE2\x80\x83thing", kWindow},  // U+2003 separates words
      {"Ok.", kOther},
      {"ok,", kOther},
      {"yes do it right now", kOther},  // five words
      {"okey", kOther},
      {"", kOther},
      {" \t\n\xE3\x80\x80", kOther},  // only whitespace: no words
      {"WHAT\xE2\x80\x99S MY NAME", kRecall},  // typographic apostrophe, but "my name"
      {"QUELLE R\xC3\x89" "CAP", kOther},     // É is not lowered
      {"Write a poem", kOther},
  };
  // Built with all three names, so no route is trimmed by availability.
  KeywordMemoryRouter router(kDefault);
  for (const Case& c : cases) {
    MemoryRoute route = router.route(c.query);
    EXPECT_EQ(route.kinds, c.kinds) << c.query;
    // Every route here carries the same limit of 6, whichever rule chose it.
    EXPECT_EQ(route.limit, 6u) << c.query;
  }
}

TEST(KeywordMemoryRouter, KeepsOnlyAvailableNamesInWantedOrder) {
  KeywordMemoryRouter without_summary({"structured", "sliding_window"});
  // The summary rule still wins but its only store is missing, so the route is empty rather than
  // falling through to another rule.
  EXPECT_EQ(without_summary.route("recap").kinds, Names{});
  EXPECT_EQ(without_summary.route("remember me").kinds, Names{"structured"});
  // The fallback names come out in the rule's order, window first, not in the constructor's order.
  EXPECT_EQ(without_summary.route("hello there").kinds, kOther);

  KeywordMemoryRouter none({});
  MemoryRoute route = none.route("hello");
  EXPECT_TRUE(route.kinds.empty());
  // A router with no names still yields the default limit.
  EXPECT_EQ(route.limit, MEMORY_ROUTE_LIMIT);

  KeywordMemoryRouter cased({"Summary", "summary"});
  // Names are matched case-sensitively, and "summary" appears once in the result even though it is
  // wanted once and listed once.
  EXPECT_EQ(cased.filter_available({"summary", "structured"}), Names{"summary"});
}

}  // namespace
}  // namespace tovi::core
