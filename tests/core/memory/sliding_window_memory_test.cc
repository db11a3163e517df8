#include "core/memory/sliding_window_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time_ns.h"
#include "core/memory/memory_test_files.h"
#include "test_support/temp_dir.h"

namespace tovi::core {
namespace {

// The line of one message as the store writes it.
std::string line(std::string_view role, std::string_view content_json, u128 ts) {
  // Builds a message line exactly as the store writes it: fields in role, content, timestamp
  // order, no spaces and a trailing newline; content_json must already be escaped.
  return "{\"role\":\"" + std::string(role) + "\",\"content\":\"" + std::string(content_json) +
         "\",\"timestamp_ns\":" + u128_to_string(ts) + "}\n";
}

class SlidingWindowMemoryTest : public ::testing::Test {
 protected:
  // The file path for a key, taken from the store's own path function so tests follow its naming.
  std::filesystem::path file(std::string_view key) const { return sliding_window_memory_path(dir.path(), key); }
  std::vector<StoredMessage> load(SlidingWindowMemory& store, std::string_view key) {
    Result<std::vector<StoredMessage>> messages = store.load(key);
    EXPECT_TRUE(messages.ok()) << messages.error();
    // A failed load records a test failure and yields an empty list.
    return messages.ok() ? *messages : std::vector<StoredMessage>{};
  }

  TempDir dir;
};

TEST_F(SlidingWindowMemoryTest, PathUsesTheFileKey) {
  EXPECT_EQ(sliding_window_memory_path("/m", "Chat A"), std::filesystem::path("/m/sliding_window/chat-a.jsonl"));
  EXPECT_EQ(sliding_window_memory_path("/m", "???"), std::filesystem::path("/m/sliding_window/.jsonl"));
}

TEST_F(SlidingWindowMemoryTest, RecordsExchangesByteForByteWithEscapes) {
  SlidingWindowMemory store(dir.path(), 10);
  EXPECT_EQ(store.name(), "sliding_window");
  // Taken before recording, so the stored timestamps can be checked as not older.
  const u128 before = now_ns();
  ASSERT_TRUE(store.record("Session 1", "hi", "hello").ok());
  ASSERT_TRUE(store.record("Session 1", "say \"q\" \\ / caf\xC3\xA9", "line one\nline two\r\t\x01\x1f\x7f").ok());

  std::vector<StoredMessage> messages = load(store, "Session 1");
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_GE(messages[0].timestamp_ns, before);
  // Within one exchange the assistant message is stamped one nanosecond after the user message.
  EXPECT_EQ(messages[1].timestamp_ns, messages[0].timestamp_ns + 1);
  EXPECT_EQ(messages[3].timestamp_ns, messages[2].timestamp_ns + 1);
  EXPECT_EQ(messages[3].content, "line one\nline two\r\t\x01\x1f\x7f");

  std::string expected = line("user", "hi", messages[0].timestamp_ns) +
                         line("assistant", "hello", messages[1].timestamp_ns) +
                         line("user", "say \\\"q\\\" \\\\ / caf\xC3\xA9", messages[2].timestamp_ns) +
                         line("assistant", "line one\\nline two\\r\\t\\u0001\\u001f\x7f", messages[3].timestamp_ns);
  EXPECT_EQ(read_bytes(dir.path() / "sliding_window" / "session-1.jsonl"), expected);
  EXPECT_TRUE(store.flush("Session 1").ok());
  EXPECT_TRUE(store.consolidate("Session 1").ok());
  // Neither flush nor consolidate changes the file.
  EXPECT_EQ(read_bytes(file("Session 1")), expected);
}

TEST_F(SlidingWindowMemoryTest, KeepsTwiceMaxExchangesMessages) {
  SlidingWindowMemory store(dir.path(), 10);
  for (int i = 1; i <= 11; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(store.record("s", std::string("u").append(n), std::string("a").append(n)).ok());
  }
  std::vector<StoredMessage> messages = load(store, "s");
  // With a limit of 10 exchanges the file holds 20 messages, so the eleventh exchange pushed out
  // u1 and a1.
  ASSERT_EQ(messages.size(), 20u);
  EXPECT_EQ(messages.front().content, "u2");
  EXPECT_EQ(messages.back().content, "a11");

  Result<std::vector<MemoryEntry>> three = store.recall("s", "ignored", 3);
  ASSERT_TRUE(three.ok());
  ASSERT_EQ(three->size(), 3u);
  // Recall returns the last 3 messages oldest first, keyed by position in that slice, with content
  // "role: text", the message's own timestamp and score 0.7; messages[17] is a10.
  EXPECT_EQ((*three)[0], (MemoryEntry{messages[17].timestamp_ns, "recent-0", "assistant: a10", 0.7f,
                                      MemoryEntryKind::Recent}));
  EXPECT_EQ((*three)[1].key, "recent-1");
  EXPECT_EQ((*three)[1].content, "user: u11");
  EXPECT_EQ((*three)[2].key, "recent-2");
  EXPECT_EQ((*three)[2].content, "assistant: a11");

  // A limit above the count returns every message, still keyed from recent-0.
  Result<std::vector<MemoryEntry>> all = store.recall("s", "", 100);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 20u);
  EXPECT_EQ((*all)[0].key, "recent-0");
  EXPECT_EQ((*all)[0].content, "user: u2");

  // A limit of 0 returns nothing.
  Result<std::vector<MemoryEntry>> none = store.recall("s", "", 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(SlidingWindowMemoryTest, ZeroExchangesLeaveAnEmptyFile) {
  SlidingWindowMemory store(dir.path(), 0);
  ASSERT_TRUE(store.record("s", "hi", "hello").ok());
  // With a limit of 0 exchanges the new messages are trimmed away at once, but the file is still
  // written, empty.
  EXPECT_EQ(read_bytes(file("s")), "");
  Result<std::vector<MemoryEntry>> recalled = store.recall("s", "", 6);
  ASSERT_TRUE(recalled.ok());
  EXPECT_TRUE(recalled->empty());
}

TEST_F(SlidingWindowMemoryTest, MissingFileIsAnEmptyWindow) {
  SlidingWindowMemory store(dir.path(), 10);
  Result<std::vector<MemoryEntry>> recalled = store.recall("nobody", "", 6);
  ASSERT_TRUE(recalled.ok());
  EXPECT_TRUE(recalled->empty());
  // Recall on a missing file creates neither the file nor the folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sliding_window"));
}

TEST_F(SlidingWindowMemoryTest, EachRecordReadsTheFileAsItIsNow) {
  SlidingWindowMemory store(dir.path(), 10);
  ASSERT_TRUE(store.record("s", "one", "1").ok());
  // Removed by someone else: the window starts again.
  std::filesystem::remove(file("s"));
  ASSERT_TRUE(store.record("s", "two", "2").ok());
  std::vector<StoredMessage> messages = load(store, "s");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].content, "two");
  // Replaced by someone else: the new content is kept and added to.
  write_bytes(file("s"), line("user", "theirs", 7));
  ASSERT_TRUE(store.record("s", "three", "3").ok());
  messages = load(store, "s");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], (StoredMessage{"user", "theirs", 7}));
  EXPECT_EQ(messages[1].content, "three");
  // The whole folder removed: made again.
  std::filesystem::remove_all(dir.path() / "sliding_window");
  ASSERT_TRUE(store.record("s", "four", "4").ok());
  // The folder is created again and the window holds only the new exchange.
  EXPECT_EQ(load(store, "s").size(), 2u);
}

TEST_F(SlidingWindowMemoryTest, SkipsBrokenLinesReadsCrlfAndArraysAndRewritesClean) {
  SlidingWindowMemory store(dir.path(), 10);
  write_bytes(file("s"),
              "{\"role\":\"user\",\"content\":\"one\",\"timestamp_ns\":1}\r\n"
              "\r\n"
              "not json\r\n"
              "{\"role\":\"user\",\"content\":\"no time\"}\n"
              "  [\"assistant\",\"two\",2]  \r\n"
              "{\"role\":\"user\",\"content\":\"dup\",\"content\":\"x\",\"timestamp_ns\":3}\n"
              "{\"extra\":[1,{\"a\":null}],\"timestamp_ns\":4,\"content\":\"three\",\"role\":\"odd\"}\n"
              "{\"role\":\"user\",\"content\":\"neg\",\"timestamp_ns\":-1}\n"
              "{\"role\":\"user\",\"content\":\"last\",\"timestamp_ns\":5}");  // no final line feed
  std::vector<StoredMessage> messages = load(store, "s");
  // Kept lines are objects with role, content and timestamp_ns in any order, unknown fields
  // ignored, or three-element arrays [role, content, timestamp]. CRLF, surrounding spaces and a
  // missing final newline are accepted. Blank lines, non-JSON, a missing timestamp, a duplicated
  // key and a negative timestamp are skipped.
  EXPECT_EQ(messages, (std::vector<StoredMessage>{
                          {"user", "one", 1}, {"assistant", "two", 2}, {"odd", "three", 4}, {"user", "last", 5}}));

  ASSERT_TRUE(store.record("s", "new", "reply").ok());
  messages = load(store, "s");
  ASSERT_EQ(messages.size(), 6u);
  // The next record rewrites the whole file, so the kept lines come back in object form and the
  // skipped ones are gone.
  EXPECT_EQ(read_bytes(file("s")), line("user", "one", 1) + line("assistant", "two", 2) + line("odd", "three", 4) +
                                       line("user", "last", 5) + line("user", "new", messages[4].timestamp_ns) +
                                       line("assistant", "reply", messages[5].timestamp_ns));
}

TEST_F(SlidingWindowMemoryTest, InvalidUtf8FailsAndLeavesTheFile) {
  SlidingWindowMemory store(dir.path(), 10);
  const std::string bytes = "{\"role\":\"user\",\"content\":\"ok\",\"timestamp_ns\":1}\n{\"role\":\"user\",\"content\":\"\xFF\"}\n";
  write_bytes(file("s"), bytes);
  const std::string expected = "Failed to read sliding window memory: stream did not contain valid UTF-8";
  Status recorded = store.record("s", "a", "b");
  // Unlike a malformed line, one bad byte fails the whole read, and record writes nothing.
  ASSERT_FALSE(recorded.ok());
  EXPECT_EQ(recorded.error(), expected);
  // Even a limit of 0 reads the file and so reports the error.
  Result<std::vector<MemoryEntry>> recalled = store.recall("s", "", 0);
  ASSERT_FALSE(recalled.ok());
  EXPECT_EQ(recalled.error(), expected);
  // The file keeps its original bytes after both failures.
  EXPECT_EQ(read_bytes(file("s")), bytes);
}

TEST_F(SlidingWindowMemoryTest, FileSystemFailuresNameTheirStep) {
  SlidingWindowMemory store(dir.path(), 10);
  // A folder where the file should be: it exists but cannot be read as a file.
  ASSERT_TRUE(create_dir_all(file("s")).ok());
  Result<std::vector<MemoryEntry>> recalled = store.recall("s", "", 6);
  ASSERT_FALSE(recalled.ok());
  EXPECT_EQ(recalled.error(), "Failed to read sliding window memory: Is a directory (os error 21)");

  // A file where the store's folder should be.
  TempDir other;
  // A plain file named sliding_window blocks creating the store's folder.
  write_bytes(other.path() / "sliding_window", "");
  SlidingWindowMemory blocked(other.path(), 10);
  Status recorded = blocked.record("s", "a", "b");
  ASSERT_FALSE(recorded.ok());
  // rfind at position 0 only tests that the message starts with the prefix; the system text after
  // it is not pinned.
  EXPECT_EQ(recorded.error().rfind("Failed to create sliding window memory directory: ", 0), 0u) << recorded.error();
}

TEST_F(SlidingWindowMemoryTest, InvalidUtf8InputIsStoredReadable) {
  SlidingWindowMemory store(dir.path(), 10);
  ASSERT_TRUE(store.record("s", "bad \xFF byte", "ok").ok());
  std::vector<StoredMessage> messages = load(store, "s");
  ASSERT_EQ(messages.size(), 2u);
  // The bad byte was replaced by U+FFFD when recorded, so the file stays valid UTF-8 and loads.
  EXPECT_EQ(messages[0].content, "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace tovi::core
