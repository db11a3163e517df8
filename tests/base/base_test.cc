/*
 * Checks small base helpers against fixed tables: folder-name slugs, UTF-8 validation with its
 * error text and lossy repair, Unicode white-space trimming, u128 digits and id prefixes,
 * whole-file writes and reads with their OS error text, and a detached thread's stack size. Each
 * test that touches files makes its own temporary folder, so no test depends on another's files.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/atomic_write.h"
#include "base/file.h"
#include "base/ids.h"
#include "base/os_error.h"
#include "base/slugify.h"
#include "base/thread.h"
#include "base/time_ns.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "test_support/temp_dir.h"

namespace tovi {

namespace fs = std::filesystem;
namespace {

// From the table: letters are lowercased, each run of spaces, underscores, hyphens or other
// dropped characters becomes one hyphen with none left at either end, and an input that leaves
// nothing becomes "agent".
TEST(Slugify, FollowsTheFolderNameRule) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Research Bot", "research-bot"}, {"  A__B--c ", "a-b-c"}, {"\xC3\x9Cn\xC3\xAF" "code", "n-code"},
      {"", "agent"}, {"***", "agent"}, {"My Agent", "my-agent"}, {"my_agent", "my-agent"},
      {"MY--AGENT", "my-agent"}, {"Caf\xC3\xA9", "caf"}, {"\xE6\x97\xA5\xE6\x9C\xAC", "agent"},
      {"../x", "x"}, {"C:/tmp", "c-tmp"}, {"Chat 1", "chat-1"}, {"a\xFF" "b", "a-b"},
  };
  // The input is streamed on failure so the failing case is named.
  for (const auto& c : cases) EXPECT_EQ(slugify(c.in), c.out) << c.in;
}

// validate_utf8 returns a value only for bad input; utf8_error_text reports the length of the bad
// part and the index where it starts.
TEST(Utf8, ValidatesAndDescribesErrors) {
  EXPECT_TRUE(is_valid_utf8("plain \xE2\x82\xAC \xF0\x9F\x98\x80"));
  struct Case {
    std::string in;
    const char* text;
  } cases[] = {
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
  };
  // ASSERT ends the test when a case yields no error, so the empty optional is never dereferenced.
  for (const auto& c : cases) {
    auto err = validate_utf8(c.in);
    ASSERT_TRUE(err.has_value()) << c.in;
    EXPECT_EQ(utf8_error_text(*err), c.text);
  }
}

// Each invalid part, a cut-short one at the end included, becomes one replacement sequence.
// utf8_floor_boundary moves an index back to the start of the character it falls inside: after the
// one-byte 'a' comes a three-byte character, so index 3 gives 1, while 4, the end of the text,
// stays 4.
TEST(Utf8, LossyReplacesEachInvalidPart) {
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(utf8_lossy("x\xF0\x9F"), "x\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xE2\x82\xAC"), "\xE2\x82\xAC");
  EXPECT_EQ(utf8_floor_boundary("a\xE2\x82\xAC", 3), 1u);
  EXPECT_EQ(utf8_floor_boundary("a\xE2\x82\xAC", 4), 4u);
}

// Only White_Space characters are trimmed, at both ends; ascii_lowercase changes ASCII letters and
// leaves multi-byte characters as they are.
TEST(WhiteSpace, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 \t x y\xC2\xA0\n"), "x y");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not White_Space
  EXPECT_EQ(ascii_lowercase("AbC\xC3\x89"), "abc\xC3\x89");
  // Invalid UTF-8 never makes the walk read past the text.
  EXPECT_EQ(trim_white_space(std::string_view(" a\xE3\x80", 4)), std::string_view("a\xE3\x80", 3));
  EXPECT_EQ(trim_white_space(std::string_view("\xF0\x9F", 2)), std::string_view("\xF0\x9F", 2));
  EXPECT_EQ(trim_white_space("\xE3\x80\x80\x80"), "\x80");
  // A cut-short sequence decodes to the replacement character and moves pos past both of its
  // bytes, so a loop that decodes never stalls or reads past the end.
  size_t pos = 0;
  EXPECT_EQ(utf8_decode(std::string_view("\xE2\x82", 2), pos), U'\xFFFD');
  EXPECT_EQ(pos, 2u);
}

// now_ns is only checked to lie past a fixed point, and the ids only for their prefixes.
TEST(Time, WritesPlainDigits) {
  EXPECT_EQ(u128_to_string(0), "0");
  u128 max = ~static_cast<u128>(0);
  EXPECT_EQ(u128_to_string(max), "340282366920938463463374607431768211455");
  EXPECT_GT(now_ns(), static_cast<u128>(1700000000) * 1000000000u);
  EXPECT_EQ(new_request_id().rfind("req-", 0), 0u);
  EXPECT_EQ(new_message_id().rfind("msg-", 0), 0u);
}

// Two writes to one path leave one entry in the folder. A missing file is a read error with the OS
// text, while path_exists answers false rather than failing.
TEST(Files, AtomicWriteAndErrors) {
  TempDir dir;
  fs::path doc = dir.path() / "doc.json";
  ASSERT_TRUE(write_file_atomic(doc, "first").ok());
  ASSERT_TRUE(write_file_atomic(doc, "[]").ok());
  EXPECT_EQ(*read_file(doc), "[]");
  // No temporary file is left beside the document.
  size_t entries = 0;
  // The entry itself is unused; only the count matters.
  for (auto& e : fs::directory_iterator(dir.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1u);

  auto missing = read_file(dir.path() / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(*path_exists(dir.path() / "missing"));
  EXPECT_FALSE(write_file_atomic(dir.path() / "no" / "doc", "x").ok());
  ASSERT_TRUE(create_dir_all(dir.path() / "a" / "b" / "c").ok());
  EXPECT_TRUE(*path_exists(dir.path() / "a" / "b" / "c"));
}

// step records which stage produced the answer. It starts at Read, so the Open seen after the
// over-long name shows that the function wrote it.
TEST(Files, ReadFileIfThereTellsOpenFromRead) {
  TempDir dir;
  ReadStep step = ReadStep::Read;
  // Nothing there is no failure.
  auto missing = read_file_if_there(dir.path() / "missing" / "file", step);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  auto too_long = read_file_if_there(dir.path() / std::string(300, 'x'), step);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), "File name too long (os error 36)");
  EXPECT_EQ(step, ReadStep::Open);
  // A folder opens but cannot be read.
  auto folder = read_file_if_there(dir.path(), step);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
  EXPECT_EQ(step, ReadStep::Read);
}

// The thread reads its own stack size through its pthread attributes. Both values are atomics
// because they are written on that thread and read on this one.
TEST(Thread, RunsDetachedWithWorkerStack) {
  std::atomic<size_t> stack{0};
  std::atomic<bool> done{false};
  ASSERT_TRUE(spawn_detached([&] {
                pthread_attr_t attr;
                pthread_getattr_np(pthread_self(), &attr);
                size_t size = 0;
                pthread_attr_getstacksize(&attr, &size);
                pthread_attr_destroy(&attr);
                stack = size;
                done = true;
              }).ok());
  while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(stack.load(), kWorkerStackSize);
}

}  // namespace
}  // namespace tovi
