/*
 * Tests SummaryMemory, which appends each exchange to a per-key pending list in a pretty-printed
 * JSON state file. consolidate folds the pending exchanges into a running summary once their
 * number reaches the threshold given at construction, and otherwise leaves the file alone. Without
 * a model the summary grows by "User asked: ... Assistant replied: ..." text and is cut to 600
 * bytes on a character boundary. With a SummaryModel, a prompt built from the old summary and the
 * exchanges is sent to it, and the trimmed reply becomes the summary. recall returns the summary
 * as a single entry, and files changed by anyone else are read again.
 */
#include "core/memory/summary_memory.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/time_ns.h"
#include "core/memory/memory_test_files.h"
#include "test_support/outside_edits.h"
#include "test_support/temp_dir.h"

namespace tovi::core {
namespace {

// A model that answers from a fixed reply (or fails) and keeps the prompts it was given.
class ScriptedModel final : public SummaryModel {
 public:
  // Keeps a pointer to the caller's vector, which must outlive the model.
  ScriptedModel(Result<std::string> reply, std::vector<std::string>* prompts)
      : reply_(std::move(reply)), prompts_(prompts) {}
  // Records each prompt before answering and gives the same reply every time, a failure included.
  Result<std::string> complete(std::string_view prompt) override {
    prompts_->emplace_back(prompt);
    return reply_;
  }

 private:
  Result<std::string> reply_;
  std::vector<std::string>* prompts_;
};

class SummaryMemoryTest : public ::testing::Test {
 protected:
  std::filesystem::path file(std::string_view key) const { return summary_memory_path(dir.path(), key); }
  // Loads the parsed state for a key, "s" by default. On an error it records a failure and returns
  // an empty state.
  SummaryState state(SummaryMemory& store, std::string_view key = "s") {
    Result<SummaryState> loaded = store.load_state(key);
    EXPECT_TRUE(loaded.ok()) << loaded.error();
    return loaded.ok() ? *loaded : SummaryState{};
  }

  TempDir dir;
};

// Builds one pending exchange exactly as the store pretty-prints it inside the "pending" array.
// The texts must already be JSON-escaped, and last leaves out the trailing comma.
std::string exchange_json(std::string_view user, std::string_view assistant, u128 ts, bool last) {
  return "    {\n"
         "      \"user\": \"" + std::string(user) + "\",\n"
         "      \"assistant\": \"" + std::string(assistant) + "\",\n"
         "      \"timestamp_ns\": " + u128_to_string(ts) + "\n"
         "    }" + (last ? "\n" : ",\n");
}

TEST_F(SummaryMemoryTest, RecordQueuesAndTheFourthExchangeConsolidates) {
  SummaryMemory store(dir.path(), DEFAULT_CONSOLIDATE_AFTER);
  EXPECT_EQ(store.name(), "summary");
  // A key with no file recalls nothing and is not an error.
  Result<std::vector<MemoryEntry>> empty = store.recall("My Chat", "", 6);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(store.record("My Chat", "hi \"you\"", "hello\n\tthere").ok());
  SummaryState one = state(store, "My Chat");
  ASSERT_EQ(one.pending.size(), 1u);
  // The state's time is stamped no earlier than the exchange it holds.
  EXPECT_GE(one.updated_at_ns, one.pending[0].timestamp_ns);
  // "My Chat" is stored as "summary/my-chat.json". The quotes, newline and tab are written as JSON
  // escapes.
  EXPECT_EQ(read_bytes(dir.path() / "summary" / "my-chat.json"),
            "{\n"
            "  \"summary\": \"\",\n"
            "  \"pending\": [\n" +
                exchange_json("hi \\\"you\\\"", "hello\\n\\tthere", one.pending[0].timestamp_ns, true) +
                "  ],\n"
                "  \"updated_at_ns\": " + u128_to_string(one.updated_at_ns) + "\n"
                "}");

  // With fewer pending exchanges than the default threshold, consolidate succeeds and changes
  // nothing.
  ASSERT_TRUE(store.consolidate("My Chat").ok());
  ASSERT_TRUE(store.record("My Chat", "b", "c").ok());
  ASSERT_TRUE(store.consolidate("My Chat").ok());
  ASSERT_TRUE(store.record("My Chat", "d", "e").ok());
  const std::string before = read_bytes(file("My Chat"));
  ASSERT_TRUE(store.consolidate("My Chat").ok());  // three pending: nothing is written
  EXPECT_EQ(read_bytes(file("My Chat")), before);
  EXPECT_TRUE(state(store, "My Chat").summary.empty());

  ASSERT_TRUE(store.record("My Chat", "f", "g").ok());
  SummaryState four = state(store, "My Chat");
  ASSERT_EQ(four.pending.size(), 4u);
  // With the default threshold, three exchanges are left pending while four are folded into the
  // summary.
  ASSERT_TRUE(store.consolidate("My Chat").ok());
  SummaryState rebuilt = state(store, "My Chat");
  // The exchanges are joined in order by single spaces, with their raw text and no escaping.
  const std::string summary =
      "User asked: hi \"you\" Assistant replied: hello\n\tthere User asked: b Assistant replied: c "
      "User asked: d Assistant replied: e User asked: f Assistant replied: g";
  EXPECT_EQ(rebuilt.summary, summary);
  EXPECT_TRUE(rebuilt.pending.empty());
  EXPECT_GE(rebuilt.updated_at_ns, four.updated_at_ns);
  EXPECT_EQ(read_bytes(file("My Chat")),
            "{\n"
            "  \"summary\": \"User asked: hi \\\"you\\\" Assistant replied: hello\\n\\tthere User asked: b Assistant "
            "replied: c User asked: d Assistant replied: e User asked: f Assistant replied: g\",\n"
            "  \"pending\": [],\n"
            "  \"updated_at_ns\": " + u128_to_string(rebuilt.updated_at_ns) + "\n"
            "}");

  Result<std::vector<MemoryEntry>> recalled = store.recall("My Chat", "anything at all", 1);
  ASSERT_TRUE(recalled.ok());
  ASSERT_EQ(recalled->size(), 1u);
  // Whatever the query, recall gives the summary with key "summary", score 0.9 and the state's
  // update time.
  EXPECT_EQ((*recalled)[0],
            (MemoryEntry{rebuilt.updated_at_ns, "summary", summary, 0.9f, MemoryEntryKind::Summary}));
  EXPECT_TRUE(store.flush("My Chat").ok());
}

TEST_F(SummaryMemoryTest, RebuildPutsThePreviousSummaryFirstAndCapsAt600Bytes) {
  SummaryMemory store(dir.path(), 2);
  // The summary carries spaces at both ends, and the two pending exchanges use the array form and
  // the object form.
  write_bytes(file("s"),
              "{\"summary\":\"  earlier  \",\"pending\":[[\"a\",\"b\",1],{\"user\":\"c\",\"assistant\":\"d\","
              "\"timestamp_ns\":2}],\"updated_at_ns\":3}");
  ASSERT_TRUE(store.consolidate("s").ok());
  // The old summary is trimmed and placed before the new text.
  EXPECT_EQ(state(store).summary, "earlier User asked: a Assistant replied: b User asked: c Assistant replied: d");

  // A long exchange: the beginning survives the cut.
  const std::string long_text(700, 'x');
  ASSERT_TRUE(store.record("s", long_text, "y").ok());
  ASSERT_TRUE(store.record("s", "z", "w").ok());
  ASSERT_TRUE(store.consolidate("s").ok());
  const std::string capped = state(store).summary;
  EXPECT_EQ(capped.size(), 600u);
  EXPECT_EQ(capped.substr(0, 20), "earlier User asked: ");

  // Once the summary fills 600 bytes, rebuilds keep it and still empty the pending list.
  ASSERT_TRUE(store.record("s", "new", "one").ok());
  ASSERT_TRUE(store.record("s", "new", "two").ok());
  ASSERT_TRUE(store.consolidate("s").ok());
  SummaryState after = state(store);
  EXPECT_EQ(after.summary, capped);
  EXPECT_TRUE(after.pending.empty());
}

// Worked lengths: 12 + 566 + 20 + 1 = 599 is kept whole. 12 + 567 + 20 + 2 = 601 puts a two-byte
// character across bytes 600 and 601, so the whole character goes and 599 bytes remain.
TEST_F(SummaryMemoryTest, CutFallsOnACharacterBoundary) {
  // The rebuilt text is "User asked: " (12 bytes) + user + " Assistant replied: " (20) + reply.
  struct Case {
    size_t user_bytes;     // ASCII bytes of the user text
    std::string reply;     // ends the rebuilt text
    size_t summary_bytes;  // the kept length
  } cases[] = {
      {566, "r", 599},             // 599 bytes: whole
      {567, "r", 600},             // exactly 600: whole
      {568, "r", 600},             // 601 ending in a one-byte character: that byte goes
      {567, "\xC3\xA9", 599},      // a two-byte character on bytes 600 and 601
      {566, "\xE2\x82\xAC", 598},  // a three-byte character on bytes 599 to 601
  };
  for (const Case& c : cases) {
    TempDir d;
    // A threshold of 1 and no earlier summary make every rebuilt text start with "User asked: ".
    SummaryMemory store(d.path(), 1);
    ASSERT_TRUE(store.record("s", std::string(c.user_bytes, 'u'), c.reply).ok());
    ASSERT_TRUE(store.consolidate("s").ok());
    Result<SummaryState> s = store.load_state("s");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->summary.size(), c.summary_bytes) << c.user_bytes << " + " << c.reply.size();
  }
}

TEST_F(SummaryMemoryTest, BlankSummaryIsLeftOutAndNotRecalled) {
  SummaryMemory store(dir.path(), 1);
  // A summary made only of whitespace counts as blank.
  write_bytes(file("s"), "{\"summary\":\" \\n\\u3000\",\"pending\":[],\"updated_at_ns\":0}");
  // A blank summary recalls nothing.
  Result<std::vector<MemoryEntry>> recalled = store.recall("s", "", 6);
  ASSERT_TRUE(recalled.ok());
  EXPECT_TRUE(recalled->empty());
  ASSERT_TRUE(store.record("s", "a", "b").ok());
  ASSERT_TRUE(store.consolidate("s").ok());
  // The blank summary is left out of the rebuild, so no leading space appears.
  EXPECT_EQ(state(store).summary, "User asked: a Assistant replied: b");
}

TEST_F(SummaryMemoryTest, ModelBuildsTheSummaryAndItsFailureKeepsPending) {
  std::vector<std::string> prompts;
  // Threshold 2: the two exchanges in the file are enough to call the model.
  SummaryMemory store(dir.path(), 2, std::make_unique<ScriptedModel>(std::string("  new summary \n"), &prompts));
  write_bytes(file("s"),
              "{\"summary\":\" old \",\"pending\":[[\"a\",\"b\",1],[\"c\",\"d\",2]],\"updated_at_ns\":3}");
  ASSERT_TRUE(store.consolidate("s").ok());
  ASSERT_EQ(prompts.size(), 1u);
  // The old summary goes into the prompt untrimmed, and the exchanges are separated by blank
  // lines.
  EXPECT_EQ(prompts[0],
            "Update the running summary with the new exchanges.\nCurrent summary:\n old \n\nNew exchanges:\n"
            "User: a\nAssistant: b\n\nUser: c\nAssistant: d\n\nReturn a concise summary only.");
  SummaryState s = state(store);
  // The model's reply is trimmed before it is stored.
  EXPECT_EQ(s.summary, "new summary");
  EXPECT_TRUE(s.pending.empty());

  std::vector<std::string> failed_prompts;
  TempDir other;
  SummaryMemory failing(other.path(), 1,
                        std::make_unique<ScriptedModel>(fail("Provider error: no model"), &failed_prompts));
  ASSERT_TRUE(failing.record("s", "x", "y").ok());
  const std::string before = read_bytes(summary_memory_path(other.path(), "s"));
  // The model's error is returned as it is, and the file's bytes, pending exchange included, are
  // left unchanged.
  Status consolidated = failing.consolidate("s");
  ASSERT_FALSE(consolidated.ok());
  EXPECT_EQ(consolidated.error(), "Provider error: no model");
  EXPECT_EQ(read_bytes(summary_memory_path(other.path(), "s")), before);

  TempDir blank;
  // A reply of only whitespace trims to an empty summary. The first prompts vector is reused here.
  SummaryMemory whitespace(blank.path(), 1, std::make_unique<ScriptedModel>(std::string(" \n "), &prompts));
  ASSERT_TRUE(whitespace.record("s", "x", "y").ok());
  ASSERT_TRUE(whitespace.consolidate("s").ok());
  Result<SummaryState> emptied = whitespace.load_state("s");
  ASSERT_TRUE(emptied.ok());
  EXPECT_EQ(emptied->summary, "");
}

// Recall with limit 0 succeeds without parsing the file. A recall that needs the summary, a record
// and a consolidate all fail with the parser's message, while flush succeeds and the bytes stay
// untouched.
TEST_F(SummaryMemoryTest, UnreadableFilesFailEveryOperationButFlushAndZeroRecall) {
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"{\"summary\":\"\",\"pending\":[{\"user\":\"a\",\"timestamp_ns\":1}],\"updated_at_ns\":0}",
       "Failed to parse summary memory: missing field `assistant` at line 1 column 54"},
      {"{\"summary\":\"\",\"pending\":[],\"pending\":[],\"updated_at_ns\":0}",
       "Failed to parse summary memory: duplicate field `pending` at line 1 column 36"},
      {"[\"\",[]]", "Failed to parse summary memory: invalid length 2, expected struct SummaryState with 3 elements at "
                   "line 1 column 7"},
      {"{\"summary\":\"\",\"pending\":[[\"a\"]],\"updated_at_ns\":0}",
       "Failed to parse summary memory: invalid length 1, expected struct Exchange with 3 elements at line 1 column "
       "30"},
      {"\"text\"", "Failed to parse summary memory: invalid type: string \"text\", expected struct SummaryState at "
                  "line 1 column 6"},
      {"{\"summary\":\"\",\"pending\":[],\"updated_at_ns\":01}",
       "Failed to parse summary memory: invalid number at line 1 column 45"},
  };
  for (const Case& c : cases) {
    TempDir d;
    SummaryMemory store(d.path(), 1);
    write_bytes(summary_memory_path(d.path(), "s"), c.bytes);
    Result<std::vector<MemoryEntry>> zero = store.recall("s", "", 0);
    ASSERT_TRUE(zero.ok());
    EXPECT_TRUE(zero->empty());
    Result<std::vector<MemoryEntry>> recalled = store.recall("s", "", 1);
    ASSERT_FALSE(recalled.ok()) << c.bytes;
    EXPECT_EQ(recalled.error(), c.error);
    EXPECT_EQ(store.record("s", "a", "b").error(), c.error);
    EXPECT_EQ(store.consolidate("s").error(), c.error);
    EXPECT_TRUE(store.flush("s").ok());
    EXPECT_EQ(read_bytes(summary_memory_path(d.path(), "s")), c.bytes);
  }
}

TEST_F(SummaryMemoryTest, AFileChangedSinceTheStoreWroteItIsReadAgain) {
  const std::string outside = "{\"summary\":\"from outside\",\"pending\":[],\"updated_at_ns\":7}";
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> change;  // what happens to the file meanwhile
    // A removed file loads as an empty default state, just as a key that was never written does.
    Result<SummaryState> expected;
  } cases[] = {
      {"rewritten", [&](const std::filesystem::path& path) { write_bytes(path, outside); },
       SummaryState{"from outside", {}, 7}},
      {"removed", [](const std::filesystem::path& path) { std::filesystem::remove(path); }, SummaryState{}},
      {"spoilt", [](const std::filesystem::path& path) { write_bytes(path, "\"text\""); },
       fail("Failed to parse summary memory: invalid type: string \"text\", expected struct SummaryState at line 1 "
            "column 6")},
  };
  for (const Case& c : cases) {
    TempDir d;
    SummaryMemory store(d.path(), DEFAULT_CONSOLIDATE_AFTER);
    ASSERT_TRUE(store.record("s", "question", "answer").ok());
    // A second key is written so that a change to "t" is checked while "s" keeps what the store
    // wrote.
    ASSERT_TRUE(store.record("t", "other", "key").ok());
    // Unchanged files give what a store that never wrote them reads.
    for (std::string_view key : {"s", "t"}) {
      SummaryMemory fresh(d.path(), DEFAULT_CONSOLIDATE_AFTER);
      Result<SummaryState> kept = store.load_state(key);
      Result<SummaryState> read = fresh.load_state(key);
      ASSERT_TRUE(kept.ok() && read.ok());
      EXPECT_EQ(*kept, *read) << key;
    }
    // Only the file of "t" changes behind the store, and the next load must reflect that change.
    c.change(summary_memory_path(d.path(), "t"));
    Result<SummaryState> loaded = store.load_state("t");
    ASSERT_EQ(loaded.ok(), c.expected.ok()) << c.name;
    if (loaded.ok()) {
      EXPECT_EQ(*loaded, *c.expected) << c.name;
    } else {
      EXPECT_EQ(loaded.error(), c.expected.error()) << c.name;
    }
  }
}

// A person's edit of the store's file (in place, truncated and rewritten, or removed and made
// again, at the same size and with the old modification time put back) is what the next
// operation reads: a recall gives the edited summary, and a record keeps the edit.
TEST_F(SummaryMemoryTest, AnEditThatPutsTheTimeBackIsSeenAndKept) {
  for (OutsideEdit edit : kOutsideEdits) {
    SCOPED_TRACE(outside_edit_name(edit));
    TempDir d;
    // Threshold 2: "alpha" and "beta" are folded into the summary, and "gamma" stays pending.
    SummaryMemory store(d.path(), 2);
    const std::filesystem::path path = summary_memory_path(d.path(), "s");
    ASSERT_TRUE(store.record("s", "alpha", "one").ok());
    ASSERT_TRUE(store.record("s", "beta", "two").ok());
    ASSERT_TRUE(store.consolidate("s").ok());
    ASSERT_TRUE(store.record("s", "gamma", "three").ok());
    // The first edit changes a pending exchange and the second changes the summary, both in the
    // way the given edit kind performs it.
    ASSERT_TRUE(edit_from_outside(path, "gamma", "GAMMA", edit));
    ASSERT_TRUE(edit_from_outside(path, "alpha", "ALPHA", edit));
    Result<std::vector<MemoryEntry>> recalled = store.recall("s", "", 1);
    ASSERT_TRUE(recalled.ok() && recalled->size() == 1u);
    // Recall must show the edited summary, not one the store wrote before.
    EXPECT_EQ(recalled->front().content, "User asked: ALPHA Assistant replied: one User asked: beta Assistant replied: two");
    // The record reads the edited file, so "GAMMA" stays pending and "delta" is appended after it,
    // below the threshold.
    ASSERT_TRUE(store.record("s", "delta", "four").ok());
    // A fresh store reads only the disk, which confirms that the record wrote both edits back.
    SummaryMemory fresh(d.path(), 2);
    SummaryState now = state(fresh);
    ASSERT_EQ(now.pending.size(), 2u);
    EXPECT_EQ(now.pending[0].user, "GAMMA");
    EXPECT_EQ(now.pending[1].user, "delta");
    EXPECT_EQ(now.summary, recalled->front().content);
  }
}

}  // namespace
}  // namespace tovi::core
