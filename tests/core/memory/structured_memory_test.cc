/*
 * Tests StructuredMemory, which pulls name and preference facts out of a user's message through
 * phrase tables, keeps them per chat key as a pretty-printed JSON map of items, and scores stored
 * items against a query's words on recall. The fixture roots a store in a fresh temporary
 * directory. Its helpers report any error as a test failure and hand back an empty value so later
 * checks fail instead of crashing. The free functions extract_after_prefix and score_item are
 * checked on their own. Files are also written by hand to test parsing, duplicate members and
 * parse errors, which must fail both recall and fact-bearing records while leaving the file's
 * bytes as they were.
 */
#include "core/memory/structured_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/time_ns.h"
#include "core/memory/memory_test_files.h"
#include "test_support/temp_dir.h"

namespace tovi::core {
namespace {

using Items = std::vector<std::pair<std::string, std::string>>;  // item key, content

class StructuredMemoryTest : public ::testing::Test {
 protected:
  // Gives the path the store uses for a key, so a test can write a file for the store to read or
  // check the bytes it wrote.
  std::filesystem::path file(std::string_view key) const { return structured_memory_path(dir.path(), key); }
  StructuredItems load(std::string_view key) {
    Result<StructuredItems> items = store.load(key);
    EXPECT_TRUE(items.ok()) << items.error();
    return items.ok() ? *items : StructuredItems{};
  }
  // Always recalls under the key "s", so a test that writes a file by hand for recall must write
  // file("s").
  std::vector<MemoryEntry> recall(std::string_view query, uint64_t limit = 6) {
    Result<std::vector<MemoryEntry>> entries = store.recall("s", query, limit);
    EXPECT_TRUE(entries.ok()) << entries.error();
    return entries.ok() ? *entries : std::vector<MemoryEntry>{};
  }

  TempDir dir;
  // Declared after dir because members are built in declaration order, so the directory exists
  // before the store is given its path.
  StructuredMemory store{dir.path()};
};

// Each case runs in a fresh directory, so facts never carry over from one message to the next. A
// name phrase and a preference phrase can both fire on one message, and the name then keeps
// everything after its phrase, the preference phrase included.
TEST_F(StructuredMemoryTest, ExtractsTheFactsOfThePhraseTable) {
  struct Case {
    std::string message;
    // Expected (item key, content) pairs. A preference key is "preference:" plus the content's
    // first word as written, for example "Green Tea" gives "preference:Green", and content that
    // comes out empty gives "preference:value".
    Items items;
  } cases[] = {
      {"My name is Ann.", {{"name", "Ann"}}},
      {"Hi, I am Ann", {{"name", "Ann"}}},
      {"I am happy, my name is Bo!", {{"name", "Bo"}}},  // list order beats text order
      {"My name is Ann and I like tea", {{"name", "Ann and I like tea"}, {"preference:tea", "tea"}}},
      {"I like Green Tea!!", {{"preference:Green", "Green Tea"}}},
      {"i prefer ?", {{"preference:value", ""}}},
      {"I like x .", {{"preference:x", "x "}}},
      {"call me  Al ?!.", {{"name", "Al "}}},  // the uncovered space stays
      {"i'm Zed", {{"name", "Zed"}}},
      {"my favourite\tthing is tea", {}},  // the phrase needs its space
      {"My favorite color is blue", {{"preference:color", "color is blue"}}},
      {"my favourite\xE2\x80\x83 colour", {}},
      {"I prefer\xC2\xA0tea", {}},
      {"I prefer  \xE3\x80\x80mint tea\xE3\x80\x80", {{"preference:mint", "mint tea"}}},
      {"I like caf\xC3\xA9\xE2\x80\x83noir", {{"preference:caf\xC3\xA9", "caf\xC3\xA9\xE2\x80\x83noir"}}},
      {"I\xE2\x80\x99m Ann", {}},  // typographic apostrophe
      {"My name is", {}},          // the phrase at the end has lost its space
      {"I AM", {}},
      {"Hello there", {}},
  };
  for (const Case& c : cases) {
    TempDir d;
    StructuredMemory s(d.path());
    // The reply holds a name phrase, yet no case expects "X", which shows that only the user's
    // message is mined.
    ASSERT_TRUE(s.record("k", c.message, "the reply is never read: my name is X").ok()) << c.message;
    Result<StructuredItems> items = s.load("k");
    ASSERT_TRUE(items.ok()) << items.error();
    Items got;
    for (const auto& [name, item] : *items) {
      EXPECT_EQ(name, item.key);
      // Only the "name" item is an Entity; every other item key is a Preference.
      EXPECT_EQ(item.kind, name == "name" ? StructuredItemKind::Entity : StructuredItemKind::Preference);
      got.emplace_back(item.key, item.content);
    }
    Items want = c.items;
    // The expected pairs are sorted because the loaded items are compared in the order in which
    // they are iterated, which this test expects to be sorted by key.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.message;
    // A message that yields no fact must leave no file behind at all.
    EXPECT_EQ(std::filesystem::exists(structured_memory_path(d.path(), "k")), !c.items.empty()) << c.message;
  }
}

TEST(ExtractAfterPrefix, TakesTheFirstPhraseOfTheList) {
  EXPECT_EQ(extract_after_prefix("I am X, i am Y", "i am x, i am y", NAME_PREFIXES), std::optional<std::string>("X, i am Y"));
  // "call me." has no space after the phrase, so it does not match, and "i'm " supplies "Al".
  EXPECT_EQ(extract_after_prefix("call me. I'm Al", "call me. i'm al", NAME_PREFIXES), std::optional<std::string>("Al"));
  EXPECT_EQ(extract_after_prefix("nothing", "nothing", PREFERENCE_PREFIXES), std::nullopt);
  // A phrase that is found always gives a value, even one that is empty once its trailing
  // punctuation is cut.
  EXPECT_EQ(extract_after_prefix("I like ...", "i like ...", PREFERENCE_PREFIXES), std::optional<std::string>(""));
}

TEST_F(StructuredMemoryTest, WritesThePrettyFileAndReplacesByItemKey) {
  // The quote and backslash in the content check that the written JSON escapes them.
  ASSERT_TRUE(store.record("Chat A", "My name is Ann \"A\\B\" and I like tea", "ok").ok());
  StructuredItems first = load("Chat A");
  ASSERT_EQ(first.size(), 2u);
  const u128 t = first.at("name").timestamp_ns;
  // Items from one record get consecutive timestamps, the name first: t, then t + 1.
  EXPECT_EQ(first.at("preference:tea").timestamp_ns, t + 1);
  const std::string expected_first =
      "{\n"
      "  \"name\": {\n"
      "    \"key\": \"name\",\n"
      "    \"content\": \"Ann \\\"A\\\\B\\\" and I like tea\",\n"
      "    \"kind\": \"Entity\",\n"
      "    \"timestamp_ns\": " + u128_to_string(t) + "\n"
      "  },\n"
      "  \"preference:tea\": {\n"
      "    \"key\": \"preference:tea\",\n"
      "    \"content\": \"tea\",\n"
      "    \"kind\": \"Preference\",\n"
      "    \"timestamp_ns\": " + u128_to_string(t + 1) + "\n"
      "  }\n"
      "}";
  // The key "Chat A" is stored as "structured/chat-a.json": lowered, with the space turned into a
  // dash.
  EXPECT_EQ(read_bytes(dir.path() / "structured" / "chat-a.json"), expected_first);

  // A message without a fact touches nothing; a new name replaces the whole item.
  ASSERT_TRUE(store.record("Chat A", "what's up", "ok").ok());
  // A message with no fact must not even rewrite the file, so its bytes stay identical.
  EXPECT_EQ(read_bytes(file("Chat A")), expected_first);
  ASSERT_TRUE(store.record("Chat A", "call me Bo\nplease", "ok").ok());
  StructuredItems second = load("Chat A");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second.at("name").content, "Bo\nplease");
  EXPECT_EQ(second.at("name").kind, StructuredItemKind::Entity);
  // GE and not GT, since the clock may give the same nanosecond again.
  EXPECT_GE(second.at("name").timestamp_ns, t);
  // A preference that the new message did not name is kept whole, timestamp included.
  EXPECT_EQ(second.at("preference:tea"), first.at("preference:tea"));
  // The newline in the content is written as the JSON escape \n.
  EXPECT_NE(read_bytes(file("Chat A")).find("\"content\": \"Bo\\nplease\""), std::string::npos);

  // Preferences accumulate one per first word, case counting.
  ASSERT_TRUE(store.record("Chat A", "I like Tea", "ok").ok());
  // "Tea" differs in case from "tea", so it adds "preference:Tea" instead of replacing the
  // existing item.
  EXPECT_EQ(load("Chat A").size(), 3u);
}

TEST_F(StructuredMemoryTest, RecallScoresSortsAndCuts) {
  // The items are written in mixed forms: an object, a four-element array in field order, an
  // object with an unknown nested field that is skipped, and an object whose map member name "old"
  // differs from its item key.
  write_bytes(file("s"),
              "{\"name\":{\"key\":\"name\",\"content\":\"Ann\",\"kind\":\"Entity\",\"timestamp_ns\":10},"
              "\"preference:tea\":[\"preference:tea\",\"green tea\",\"Preference\",20],"
              "\"preference:Tea\":{\"key\":\"preference:Tea\",\"content\":\"Tea time\",\"kind\":\"Preference\","
              "\"timestamp_ns\":30,\"unknown\":{\"deep\":[1,2,3]}},"
              "\"old\":{\"key\":\"other-key\",\"content\":\"x\",\"kind\":{\"Entity\":null},\"timestamp_ns\":1}}");

  std::vector<MemoryEntry> name = recall("What is my name?");
  ASSERT_EQ(name.size(), 1u);
  // The query splits into four words, and only "name" hits this item's key, so the score is 1 / 4
  // = 0.25.
  EXPECT_EQ(name[0], (MemoryEntry{10, "name", "Ann", 0.25f, MemoryEntryKind::Entity}));

  // "tea" hits both tea items (1 of 2 words); the newer comes first.
  std::vector<MemoryEntry> tea = recall("  TEA!! please ");
  ASSERT_EQ(tea.size(), 2u);
  // "  TEA!! please " becomes the words "tea" and "please". Both tea items hit one word of two,
  // giving 0.5, and at equal scores the newer item (timestamp 30) comes first.
  EXPECT_EQ(tea[0], (MemoryEntry{30, "preference:Tea", "Tea time", 0.5f, MemoryEntryKind::Preference}));
  EXPECT_EQ(tea[1], (MemoryEntry{20, "preference:tea", "green tea", 0.5f, MemoryEntryKind::Preference}));
  // A limit of 1 keeps only the top entry after sorting.
  EXPECT_EQ(recall("tea", 1).size(), 1u);
  EXPECT_EQ(recall("tea", 1)[0].timestamp_ns, 30u);

  // Repeated words count twice; a word inside a longer word counts; the member name is not searched.
  std::vector<MemoryEntry> repeated = recall("green green ann");
  ASSERT_EQ(repeated.size(), 2u);
  EXPECT_EQ(repeated[0].key, "preference:tea");
  // Each "green" counts, so "green tea" scores 2 / 3. "ann" hits "Ann" after lowering and scores 1
  // / 3, and the "Tea time" item hits nothing and is left out.
  EXPECT_FLOAT_EQ(repeated[0].score, 2.0f / 3.0f);
  EXPECT_EQ(repeated[1].key, "name");
  // The hyphen stays inside the word, and the item key "other-key" is searched, unlike the map
  // member name "old".
  EXPECT_EQ(recall("other-key")[0].key, "other-key");
  EXPECT_TRUE(recall("old").empty());

  // A query that yields no words recalls nothing.
  EXPECT_TRUE(recall("?! ... \t").empty());
  EXPECT_TRUE(recall("name", 0).empty());
  EXPECT_TRUE(recall("GR\xC3\x9CN").empty());   // only ASCII is lowered
  EXPECT_EQ(recall("\xC3\xA9name\xC3\xA9").size(), 1u);  // non-ASCII ends are removed
}

TEST(ScoreItem, CountsSubstringHits) {
  StructuredItem item{"preference:tea", "Green Tea", StructuredItemKind::Preference, 7};
  // With no words there is no score at all, rather than a score of zero.
  EXPECT_EQ(score_item({}, item), std::nullopt);
  EXPECT_EQ(score_item({"coffee"}, item), std::nullopt);
  // "ea" and "pref" hit the item while "x" and "y" miss, so 2 of 4 words give 0.5. A word counts
  // once however many times it occurs.
  std::optional<MemoryEntry> e = score_item({"ea", "pref", "x", "y"}, item);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, (MemoryEntry{7, "preference:tea", "Green Tea", 0.5f, MemoryEntryKind::Preference}));
}

TEST_F(StructuredMemoryTest, LaterDuplicateMemberWins) {
  write_bytes(file("s"),
              "{\"name\":{\"key\":\"name\",\"content\":\"Old\",\"kind\":\"Entity\",\"timestamp_ns\":1},"
              "\"name\":{\"key\":\"name\",\"content\":\"New\",\"kind\":\"Entity\",\"timestamp_ns\":2}}");
  StructuredItems items = load("s");
  ASSERT_EQ(items.size(), 1u);
  // Only one item remains, and it is the one from the later member.
  EXPECT_EQ(items.at("name").content, "New");
}

TEST_F(StructuredMemoryTest, UnreadableFilesFailRecallAndFactRecords) {
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"", "Failed to parse structured memory: EOF while parsing a value at line 1 column 0"},
      {"{\"name\":{\"key\":\"name\",\"content\":\"Ann\",\"kind\":\"Entity\"}}",
       "Failed to parse structured memory: missing field `timestamp_ns` at line 1 column 54"},
      {"{\"name\":{\"key\":\"name\",\"content\":\"Ann\",\"kind\":\"Person\",\"timestamp_ns\":1}}",
       "Failed to parse structured memory: unknown variant `Person`, expected `Entity` or `Preference` at line 1 "
       "column 53"},
      {"{\"name\":[\"name\",\"Ann\"]}",
       "Failed to parse structured memory: invalid length 2, expected struct StructuredItem with 4 elements at line 1 "
       "column 22"},
      {"{\"name\":5}", "Failed to parse structured memory: invalid type: integer `5`, expected struct StructuredItem at "
                      "line 1 column 9"},
      {"[]", "Failed to parse structured memory: invalid type: sequence, expected a map at line 1 column 0"},
      {"{} x", "Failed to parse structured memory: trailing characters at line 1 column 4"},
      {"{\"a\xFF\":1}", "Failed to read structured memory: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    TempDir d;
    StructuredMemory s(d.path());
    write_bytes(structured_memory_path(d.path(), "s"), c.bytes);
    // Even with a limit of 0, recall reads the file and fails on bytes it cannot parse.
    Result<std::vector<MemoryEntry>> recalled = s.recall("s", "name", 0);
    ASSERT_FALSE(recalled.ok()) << c.bytes;
    EXPECT_EQ(recalled.error(), c.error);
    // A message that holds a fact must read the file, so it fails with the same error.
    Status recorded = s.record("s", "my name is Ann", "");
    ASSERT_FALSE(recorded.ok());
    EXPECT_EQ(recorded.error(), c.error);
    // A message without a fact never reads the file, so it still succeeds.
    EXPECT_TRUE(s.record("s", "no fact here", "").ok());
    // No failing call rewrites the file.
    EXPECT_EQ(read_bytes(structured_memory_path(d.path(), "s")), c.bytes);
  }
}

}  // namespace
}  // namespace tovi::core
