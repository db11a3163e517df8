/*
 * Checks the rule that turns a memory key into a file name: ASCII letters and digits are kept and
 * lowered, every other character becomes its own '-', and '-' is trimmed from both ends, which can
 * leave an empty key. Unlike the agent slug, runs are not collapsed and there is no fallback name.
 * It also pins the display names and one numeric value of MemoryEntryKind.
 */
#include "core/memory/memory_file_key.h"

#include <gtest/gtest.h>

#include <string>

#include "core/memory/memory_entry.h"

namespace tovi::core {
namespace {

TEST(MemoryFileKey, FollowsTheKeyRule) {
  struct Case {
    const char* key;
    const char* file_key;
  } cases[] = {
      {"Session 1", "session-1"},
      {"user_42", "user-42"},
      {"a  b", "a--b"},
      {"--Hello--", "hello"},
      {"\xC3\x9Cn\xC3\xAF" "code", "n-code"},  // Ünïcode: one '-' per non-ASCII letter
      {"???", ""},
      {"\xE6\x97\xA5\xE6\x9C\xAC", ""},  // 日本
      {"../x", "x"},
      {"C:\\temp", "c--temp"},
      {"Chat A", "chat-a"},
      {"chat-a", "chat-a"},
      {"chat_a", "chat-a"},
      {"", ""},
      {"a\xF0\x9F\x98\x80z", "a-z"},  // a four-byte character is one '-'
      {"a\xFF\xFEz", "a--z"},          // each broken byte counts as one character
  };
  // E.g. "C:\\temp": 'C' becomes 'c', and ':' and '\\' each become '-', giving "c--temp"; "../x"
  // loses its three leading '-' to the trim.
  for (const Case& c : cases) EXPECT_EQ(memory_file_key(c.key), c.file_key) << c.key;
}

TEST(MemoryFileKey, ANulIsOneCharacterLikeAnyOther) {
  using namespace std::string_literals;
  // The keys are built with the s suffix so the NUL stays inside the string instead of ending the
  // literal.
  EXPECT_EQ(memory_file_key("a\0b"s), "a-b");
  EXPECT_EQ(memory_file_key("a\0\0b"s), "a--b");
  EXPECT_EQ(memory_file_key("x\0"s), "x");
  EXPECT_EQ(memory_file_key("\0"s), "");
  EXPECT_EQ(memory_file_key("..\0/y"s), "y");
}

TEST(MemoryEntryKind, DisplayNames) {
  EXPECT_EQ(memory_entry_kind_name(MemoryEntryKind::Recent), "recent");
  EXPECT_EQ(memory_entry_kind_name(MemoryEntryKind::Summary), "summary");
  EXPECT_EQ(memory_entry_kind_name(MemoryEntryKind::Entity), "entity");
  EXPECT_EQ(memory_entry_kind_name(MemoryEntryKind::Preference), "preference");
  // Pins the enumerator's number, so reordering MemoryEntryKind fails here.
  EXPECT_EQ(static_cast<int>(MemoryEntryKind::Preference), 3);
}

}  // namespace
}  // namespace tovi::core
