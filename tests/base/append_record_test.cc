// Record appends: the folder made on the way, a cut-short tail ended, and whatever another writer
// did between two appends seen by the second one.
#include "base/append_record.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/atomic_write.h"
#include "base/file.h"
#include "test_support/outside_edits.h"
#include "test_support/temp_dir.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

TEST(AppendRecord, MakesTheFolderAndEndsACutShortTail) {
  TempDir dir;
  const fs::path log = dir.path() / "run" / "events.jsonl";
  AppendStep step = AppendStep::Folder;
  ASSERT_TRUE(append_record(log, "{\"a\":1}\n", step).ok());
  ASSERT_TRUE(append_record(log, "{\"b\":2}\n", step).ok());
  EXPECT_EQ(*read_file(log), "{\"a\":1}\n{\"b\":2}\n");
  ASSERT_TRUE(append_from_outside(log, "{\"c\":"));  // an append cut short
  ASSERT_TRUE(append_record(log, "{\"d\":4}\n", step).ok());
  EXPECT_EQ(*read_file(log), "{\"a\":1}\n{\"b\":2}\n{\"c\":\n{\"d\":4}\n");
  // A file that may only be written to is appended to as it is.
  const fs::path write_only = dir.path() / "write_only.jsonl";
  ASSERT_TRUE(append_from_outside(write_only, "x"));
  ASSERT_EQ(::chmod(write_only.c_str(), 0200), 0);
  ASSERT_TRUE(append_record(write_only, "y\n", step).ok());
  ::chmod(write_only.c_str(), 0600);
  EXPECT_EQ(*read_file(write_only), ::geteuid() == 0 ? "x\ny\n" : "xy\n");  // root reads it anyway
  // Each step names itself.
  ASSERT_TRUE(write_file_atomic(dir.path() / "file", "x").ok());
  Status blocked = append_record(dir.path() / "file" / "events.jsonl", "z\n", step);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(step, AppendStep::Folder);
  Status folder = append_record(dir.path() / "run", "z\n", step);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(step, AppendStep::Open);
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
  if (fs::exists("/dev/full")) {
    Status full = append_record("/dev/full", "z\n", step);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(step, AppendStep::Write);
    EXPECT_EQ(full.error(), "No space left on device (os error 28)");
  }
}

// Whatever another writer did to a log between two appends is seen by the second one.
TEST(AppendRecord, SeesWhatOthersDidBetweenItsAppends) {
  TempDir dir;
  const fs::path log = dir.path() / "events.jsonl";
  const fs::path other = dir.path() / "other.jsonl";
  AppendStep step = AppendStep::Folder;
  struct Case {
    const char* what;
    std::function<void()> meddle;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, "{\"a\":1}\n{\"b\":2}\n"},
      {"a cut-short append", [&] { ASSERT_TRUE(append_from_outside(log, "{\"c")); }, "{\"a\":1}\n{\"c\n{\"b\":2}\n"},
      {"cut back into its last line", [&] { ASSERT_EQ(::truncate(log.c_str(), 5), 0); }, "{\"a\":\n{\"b\":2}\n"},
      {"replaced by a longer file", [&] { ASSERT_TRUE(write_file_atomic(log, "{\"a\":1}\n{\"x").ok()); },
       "{\"a\":1}\n{\"x\n{\"b\":2}\n"},
      {"another log appended to", [&] { ASSERT_TRUE(append_record(other, "{\"o\":1}\n", step).ok()); },
       "{\"a\":1}\n{\"b\":2}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(log);
    ASSERT_TRUE(append_record(log, "{\"a\":1}\n", step).ok());
    c.meddle();
    ASSERT_TRUE(append_record(log, "{\"b\":2}\n", step).ok());
    EXPECT_EQ(*read_file(log), c.expected);
  }
}

}  // namespace
}  // namespace tovi
