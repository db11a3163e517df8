/*
 * Drives MemoryManager through fake stores that log each call. It checks that record, consolidate
 * and flush walk the stores in order and stop at the first error. Recall takes names and a limit
 * from the router, asks only the first store of each name for a share of that limit, then ranks,
 * de-duplicates and cuts the gathered entries. Ranking is also checked directly, including NaN
 * scores, and a threaded test checks that manager calls never overlap. The last test runs the
 * three default stores on disk end to end.
 */
#include "core/memory/memory_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/memory/keyword_memory_router.h"
#include "core/memory/memory_ranking.h"
#include "core/memory/sliding_window_memory.h"
#include "core/memory/structured_memory.h"
#include "core/memory/summary_memory.h"
#include "test_support/temp_dir.h"

namespace tovi::core {
namespace {

using Log = std::vector<std::string>;

// Takes key, content, score, timestamp and kind, and places them in MemoryEntry's own order, which
// starts with the timestamp.
MemoryEntry entry(std::string key, std::string content, float score, u128 ts,
                  MemoryEntryKind kind = MemoryEntryKind::Recent) {
  return MemoryEntry{ts, std::move(key), std::move(content), score, kind};
}

// A store that logs every call and answers from its settings.
class FakeStore final : public MemoryBackend {
 public:
  FakeStore(std::string name, Log* log) : name_(std::move(name)), log_(log) {}

  std::string_view name() const override { return name_; }
  // Each call goes through step, so the log line is written before the failure is decided and a
  // failing call still shows up in the log.
  Status record(std::string_view key, std::string_view user, std::string_view assistant) override {
    return step("record " + std::string(key) + " " + std::string(user) + " " + std::string(assistant));
  }
  // Returns the same entries whatever the limit, so any cutting seen in a test is the manager's.
  Result<std::vector<MemoryEntry>> recall(std::string_view key, std::string_view, uint64_t limit) override {
    Status s = step("recall " + std::string(key) + " " + std::to_string(limit));
    if (!s.ok()) return std::move(s).take_error();
    return entries;
  }
  Status flush(std::string_view key) override { return step("flush " + std::string(key)); }
  Status consolidate(std::string_view key) override { return step("consolidate " + std::string(key)); }

  // What every successful recall returns.
  std::vector<MemoryEntry> entries;
  std::string failure;  // non-empty: every call fails with it

 private:
  // Appends "name: what" to the shared log, then fails with failure if it is set.
  Status step(std::string what) {
    log_->push_back(name_ + ": " + what);
    if (!failure.empty()) return fail(failure);
    return ok_status();
  }
  std::string name_;
  // Points into the Fixture that created the store, so the Fixture must outlive every use of the
  // manager.
  Log* log_;
};

// A router that answers a fixed route and counts its calls.
class FixedRouter final : public MemoryRouter {
 public:
  explicit FixedRouter(MemoryRoute route) : route_(std::move(route)) {}
  // Ignores the query and returns the same names and limit every time.
  MemoryRoute route(std::string_view) override { return route_; }

 private:
  MemoryRoute route_;
};

struct Fixture {
  Log log;
  // Raw pointers to stores the manager owns; they stay valid while the returned manager lives,
  // since moving the unique_ptrs does not move the stores.
  std::vector<FakeStore*> stores;

  MemoryManager make(MemoryRoute route, std::vector<std::string> names) {
    std::vector<std::unique_ptr<MemoryBackend>> owned;
    for (std::string& name : names) {
      auto store = std::make_unique<FakeStore>(std::move(name), &log);
      // The pointer is taken before ownership moves, so tests can set entries and failure
      // afterwards.
      stores.push_back(store.get());
      owned.push_back(std::move(store));
    }
    return MemoryManager(std::make_unique<FixedRouter>(std::move(route)), std::move(owned));
  }
};

TEST(MemoryManager, FanOutStopsAtTheFirstFailingStore) {
  Fixture f;
  MemoryManager manager = f.make({}, {"a", "b", "c"});
  // Index 1 is the store named "b"; from here every call on it fails.
  f.stores[1]->failure = "b is broken";

  Status recorded = manager.record("s", "u", "r");
  ASSERT_FALSE(recorded.ok());
  EXPECT_EQ(recorded.error(), "b is broken");
  // The call to c never happens: the walk returns b's error as soon as it sees it.
  EXPECT_EQ(f.log, (Log{"a: record s u r", "b: record s u r"}));

  f.log.clear();
  EXPECT_EQ(manager.consolidate("s").error(), "b is broken");
  EXPECT_EQ(manager.flush("s").error(), "b is broken");
  // consolidate and flush stop at b the same way, each in the order called.
  EXPECT_EQ(f.log, (Log{"a: consolidate s", "b: consolidate s", "a: flush s", "b: flush s"}));

  f.stores[1]->failure.clear();
  f.log.clear();
  EXPECT_TRUE(manager.record("k", "x", "y").ok());
  // With the failure cleared, all three stores are reached again; nothing about the earlier
  // failure is remembered.
  EXPECT_EQ(f.log, (Log{"a: record k x y", "b: record k x y", "c: record k x y"}));
}

TEST(MemoryManager, WithoutStoresEverythingSucceedsEmpty) {
  // An empty name list gives a router with nothing to route to, and there are no stores at all.
  MemoryManager manager(std::make_unique<KeywordMemoryRouter>(std::vector<std::string>{}), {});
  EXPECT_TRUE(manager.record("s", "u", "r").ok());
  EXPECT_TRUE(manager.consolidate("s").ok());
  EXPECT_TRUE(manager.flush("s").ok());
  Result<std::vector<MemoryEntry>> recalled = manager.recall("s", "hello");
  ASSERT_TRUE(recalled.ok());
  // Without stores there is nothing to ask, so recall succeeds with an empty list.
  EXPECT_TRUE(recalled->empty());
}

TEST(MemoryManager, RecallSplitsTheLimitAndAsksOnlyTheFirstStoreOfAName) {
  struct Case {
    MemoryRoute route;
    Log asked;
  } cases[] = {
      {{{"a", "b"}, 6}, {"a: recall s 3", "b: recall s 3"}},
      {{{"a", "b"}, 7}, {"a: recall s 4", "b: recall s 4"}},
      {{{"a", "b", "c", "missing"}, 6}, {"a: recall s 2", "b: recall s 2", "c: recall s 2"}},
      {{{"b", "b"}, 6}, {"b: recall s 3", "b: recall s 3"}},  // a repeated name asks twice
      {{{"missing"}, 6}, {}},
      {{{}, 6}, {}},
      {{{"a"}, 0}, {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    // The fourth store repeats the name "b" and is set to fail, so a case passes only if it is
    // never asked. 7 over two names gives 4 each, so the share rounds up. A name with no store is
    // not asked, and a limit of 0 asks nobody.
    MemoryManager manager = f.make(c.route, {"a", "b", "c", "b"});
    f.stores[3]->failure = "second b is never asked";
    Result<std::vector<MemoryEntry>> recalled = manager.recall("s", "q");
    ASSERT_TRUE(recalled.ok());
    EXPECT_TRUE(recalled->empty());
    EXPECT_EQ(f.log, c.asked);
  }

  // Two stores of one name: both record, only the first recalls.
  Fixture f;
  MemoryManager manager = f.make({{"b"}, 6}, {"b", "b"});
  EXPECT_TRUE(manager.record("s", "u", "r").ok());
  EXPECT_TRUE(manager.recall("s", "q").ok());
  // Record reaches every store, both named "b", while recall asks only the first "b", with the
  // whole limit of 6.
  EXPECT_EQ(f.log, (Log{"b: record s u r", "b: record s u r", "b: recall s 6"}));
}

TEST(MemoryManager, RecallRanksDeduplicatesAndCuts) {
  Fixture f;
  // The window's recent-1 (0.7) and the facts' recent-1 (0.9) have the same key and content.
  MemoryManager manager = f.make({{"window", "facts"}, 6}, {"window", "facts"});
  f.stores[0]->entries = {entry("recent-0", "user: hi", 0.7f, 10), entry("recent-1", "assistant: hello", 0.7f, 11),
                          entry("recent-2", "user: tea?", 0.7f, 12)};
  f.stores[1]->entries = {entry("name", "Ann", 1.0f, 5, MemoryEntryKind::Entity),
                          entry("preference:tea", "tea", 0.25f, 20, MemoryEntryKind::Preference),
                          entry("recent-1", "assistant: hello", 0.9f, 1)};  // same key and content
  Result<std::vector<MemoryEntry>> recalled = manager.recall("s", "q");
  ASSERT_TRUE(recalled.ok());
  std::vector<std::string> keys;
  for (const MemoryEntry& e : *recalled) keys.push_back(e.key + "@" + std::to_string(e.score));
  // Ties in score go to the newer timestamp, so recent-2 (ts 12) comes before recent-0 (ts 10). Of
  // the two recent-1 entries only the first-ranked one, score 0.9, survives. That leaves five
  // entries, under the limit of 6.
  EXPECT_EQ(keys, (std::vector<std::string>{"name@1.000000", "recent-1@0.900000", "recent-2@0.700000",
                                            "recent-0@0.700000", "preference:tea@0.250000"}));

  // The limit cuts after de-duplication.
  Fixture g;
  // One name with limit 2, so the store is asked for 2 but the fake returns all four entries.
  MemoryManager small = g.make({{"a"}, 2}, {"a"});
  g.stores[0]->entries = {entry("k", "same", 0.5f, 3), entry("k", "same", 0.5f, 2), entry("k", "other", 0.5f, 1),
                          entry("z", "last", 0.1f, 9)};
  recalled = small.recall("s", "q");
  ASSERT_TRUE(recalled.ok());
  ASSERT_EQ(recalled->size(), 2u);
  EXPECT_EQ((*recalled)[0], entry("k", "same", 0.5f, 3));
  // Ranking gives k/same@3, k/same@2, k/other@1, z. The second k/same is dropped as a duplicate,
  // k/other stays because its content differs, and the cut to 2 drops z.
  EXPECT_EQ((*recalled)[1], entry("k", "other", 0.5f, 1));
}

TEST(MemoryManager, RecallFailureDropsWhatWasGathered) {
  Fixture f;
  MemoryManager manager = f.make({{"a", "b", "c"}, 6}, {"a", "b", "c"});
  f.stores[0]->entries = {entry("x", "y", 1.0f, 1)};
  f.stores[1]->failure = "Failed to read summary memory: boom";
  Result<std::vector<MemoryEntry>> recalled = manager.recall("s", "q");
  ASSERT_FALSE(recalled.ok());
  EXPECT_EQ(recalled.error(), "Failed to read summary memory: boom");
  // Store a's entries are discarded, c is never asked, and b's message is passed on without
  // another prefix.
  EXPECT_EQ(f.log, (Log{"a: recall s 2", "b: recall s 2"}));
}

TEST(MemoryRanking, IsStableAndWellDefinedWithNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<MemoryEntry> entries = {entry("a", "", 0.5f, 1), entry("b", "", 0.9f, 1), entry("c", "", 0.5f, 2),
                                      entry("d", "", 0.5f, 1), entry("e", "", 0.9f, 1)};
  // Orders by score, highest first, then by timestamp, newest first, then by input order. b and e
  // tie at 0.9, c beats a and d by time, and a precedes d as given.
  rank_memory_entries(entries);
  std::string order;
  for (const MemoryEntry& e : entries) order += e.key;
  EXPECT_EQ(order, "becad");

  // Only NaN scores: ranked by timestamp, newest first, ties in the given order.
  std::vector<MemoryEntry> nans;
  // Timestamps i % 7 repeat, so each time value has several keys whose input order must survive.
  for (int i = 0; i < 40; ++i) nans.push_back(entry(std::to_string(i), "", nan, static_cast<u128>(i % 7)));
  rank_memory_entries(nans);
  for (size_t i = 1; i < nans.size(); ++i) {
    ASSERT_GE(nans[i - 1].timestamp_ns, nans[i].timestamp_ns);
    if (nans[i - 1].timestamp_ns == nans[i].timestamp_ns) {
      // Keys are the input positions, so ascending keys within one timestamp mean the original
      // order was kept.
      ASSERT_LT(std::stoi(nans[i - 1].key), std::stoi(nans[i].key));
    }
  }

  // Mixed NaN and numbers (no strict weak order): still a permutation of the input.
  std::vector<MemoryEntry> mixed;
  for (int i = 0; i < 101; ++i) {
    // Every third score is NaN and the rest cycle through 0, 0.25, 0.5, 0.75 and 1; the timestamps
    // are scrambled by (i * 37) % 11.
    mixed.push_back(entry(std::to_string(i), "", i % 3 == 0 ? nan : static_cast<float>(i % 5) / 4.0f,
                          static_cast<u128>((i * 37) % 11)));
  }
  rank_memory_entries(mixed);
  ASSERT_EQ(mixed.size(), 101u);
  std::vector<bool> seen(101, false);
  // With the size fixed at 101, a lost or doubled entry leaves some index unmarked.
  for (const MemoryEntry& e : mixed) seen[static_cast<size_t>(std::stoi(e.key))] = true;
  for (bool s : seen) EXPECT_TRUE(s);
}

TEST(MemoryManager, HostEntriesWithNaNScoresAreRankedByTime) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Fixture f;
  MemoryManager manager = f.make({{"host"}, 6}, {"host"});
  f.stores[0]->entries = {entry("old", "x", 0.7f, 1), entry("nan", "y", nan, 5), entry("new", "z", 0.7f, 9)};
  Result<std::vector<MemoryEntry>> recalled = manager.recall("s", "q");
  ASSERT_TRUE(recalled.ok());
  ASSERT_EQ(recalled->size(), 3u);
  // The NaN entry is placed by its timestamp 5, between the two 0.7 entries at 9 and 1.
  EXPECT_EQ((*recalled)[0].key, "new");
  EXPECT_EQ((*recalled)[1].key, "nan");
  EXPECT_EQ((*recalled)[2].key, "old");
}

// A store that notices when two calls overlap.
class OverlapStore final : public MemoryBackend {
 public:
  // Both counters are shared by every store, so overlap between calls on different stores is
  // caught too.
  OverlapStore(std::atomic<int>* inside, std::atomic<bool>* overlapped) : inside_(inside), overlapped_(overlapped) {}
  std::string_view name() const override { return "overlap"; }
  Status record(std::string_view, std::string_view, std::string_view) override { return step(); }
  Result<std::vector<MemoryEntry>> recall(std::string_view, std::string_view, uint64_t) override {
    if (Status s = step(); !s.ok()) return std::move(s).take_error();
    return std::vector<MemoryEntry>{};
  }
  Status flush(std::string_view) override { return step(); }

 private:
  Status step() {
    // fetch_add returns the count before this call, so any non-zero value means another call is
    // still inside some store.
    if (inside_->fetch_add(1) != 0) overlapped_->store(true);
    // Yielding keeps this call inside long enough for a second thread to arrive, if the manager
    // let it in.
    for (int i = 0; i < 50; ++i) std::this_thread::yield();
    inside_->fetch_sub(1);
    return ok_status();
  }
  std::atomic<int>* inside_;
  std::atomic<bool>* overlapped_;
};

TEST(MemoryManager, TheMutexSerialisesWholeWalks) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::unique_ptr<MemoryBackend>> stores;
  for (int i = 0; i < 3; ++i) stores.push_back(std::make_unique<OverlapStore>(&inside, &overlapped));
  // All three stores are named "overlap", so the route's single name makes recall ask the first of
  // them.
  MemoryManager manager(std::make_unique<FixedRouter>(MemoryRoute{{"overlap"}, 6}), std::move(stores));
  auto work = [&] {
    for (int i = 0; i < 100; ++i) {
      EXPECT_TRUE(manager.record("s", "u", "r").ok());
      EXPECT_TRUE(manager.recall("s", "q").ok());
      EXPECT_TRUE(manager.flush("s").ok());
    }
  };
  std::thread a(work);
  std::thread b(work);
  a.join();
  b.join();
  // No call was ever inside a store while another was, across record, recall and flush from both
  // threads.
  EXPECT_FALSE(overlapped.load());
}

TEST(DefaultMemories, RecordRecallAndConsolidateAcrossTheThreeStores) {
  TempDir dir;
  const std::filesystem::path memory = dir.path() / "memory";
  // Builds the three default stores under the memory folder; files appear only when a store
  // writes.
  MemoryManager manager = MemoryManager::with_default_memories(memory);
  EXPECT_FALSE(std::filesystem::exists(memory));  // building touches no file

  // Recall before any record reads missing files and treats them as empty.
  Result<std::vector<MemoryEntry>> nothing = manager.recall("Chat 1", "hello");
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing->empty());

  const char* turns[][2] = {{"My name is Ann", "Hi Ann"}, {"I like tea", "Noted"}, {"hello", "hi"}, {"ok", "fine"}};
  for (const auto& turn : turns) {
    // Each exchange is recorded, consolidated and flushed before the next.
    ASSERT_TRUE(manager.record("Chat 1", turn[0], turn[1]).ok());
    ASSERT_TRUE(manager.consolidate("Chat 1").ok());
    ASSERT_TRUE(manager.flush("Chat 1").ok());
  }
  // Both file names come from the file-key rule: "Chat 1" becomes "chat-1".
  EXPECT_TRUE(std::filesystem::exists(memory / "sliding_window" / "chat-1.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(memory / "structured" / "chat-1.json"));

  // A summary query asks only the summary store, rebuilt after the fourth exchange.
  Result<std::vector<MemoryEntry>> recap = manager.recall("Chat 1", "recap please");
  // "recap" triggers the summary rule, which asks only the summary store.
  ASSERT_TRUE(recap.ok());
  ASSERT_EQ(recap->size(), 1u);
  EXPECT_EQ((*recap)[0].kind, MemoryEntryKind::Summary);
  EXPECT_EQ((*recap)[0].content,
            "User asked: My name is Ann Assistant replied: Hi Ann User asked: I like tea Assistant replied: Noted "
            "User asked: hello Assistant replied: hi User asked: ok Assistant replied: fine");

  // A plain query asks the window and the facts for 3 entries each: a full hit (1.0) ranks
  // above the window (0.7), whose newest message comes first.
  Result<std::vector<MemoryEntry>> plain = manager.recall("Chat 1", "tea");
  ASSERT_TRUE(plain.ok());
  std::vector<std::string> contents;
  for (const MemoryEntry& e : *plain) contents.push_back(std::string(memory_entry_kind_name(e.kind)) + " " + e.content);
  EXPECT_EQ(contents, (std::vector<std::string>{"preference tea", "recent assistant: fine", "recent user: ok",
                                                "recent assistant: hi"}));

  // A weak hit (1 of 4 words) ranks below the window.
  Result<std::vector<MemoryEntry>> weak = manager.recall("Chat 1", "tell us about tea");
  ASSERT_TRUE(weak.ok());
  // Three window messages plus the single preference.
  ASSERT_EQ(weak->size(), 4u);
  EXPECT_EQ(weak->back().content, "tea");
  // EXPECT_FLOAT_EQ allows for rounding in the word-ratio score.
  EXPECT_FLOAT_EQ(weak->back().score, 0.25f);

  // Recall questions ask the facts and the summary.
  Result<std::vector<MemoryEntry>> name = manager.recall("Chat 1", "Do you remember my name?");
  ASSERT_TRUE(name.ok());
  // Only two entries come back: the summary and the name fact.
  ASSERT_EQ(name->size(), 2u);
  EXPECT_EQ((*name)[0].kind, MemoryEntryKind::Summary);  // 0.9
  EXPECT_EQ((*name)[1].key, "name");                      // "name" is 1 of 5 words: 0.2
}

}  // namespace
}  // namespace tovi::core
