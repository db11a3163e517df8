// The rule for kept copies of files: a copy stands for the file only while the file is exactly
// the one remembered, whoever changed it and however.
#include "base/kept_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/debug_checks.h"
#include "base/file.h"
#include "base/atomic_write.h"
#include "test_support/outside_edits.h"
#include "test_support/temp_dir.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

// Writes `text` to `path` through the library and gives the identity the write learnt.
std::optional<FileIdentity> write_text(const fs::path& path, std::string_view text) {
  WriteStep step = WriteStep::Write;
  std::optional<FileIdentity> written;
  const std::string_view pieces[] = {text};
  EXPECT_TRUE(write_file_atomic_making_folder(path, pieces, step, &written).ok());
  EXPECT_TRUE(written.has_value());
  return written;
}

// The example of the header.
TEST(KeptFile, StandsForTheFileWhileItIsTheOneWritten) {
  TempDir dir;
  const fs::path path = dir.path() / "doc.json";
  const std::string text = "[1, 2]";
  const std::optional<FileIdentity> written = write_text(path, text);
  KeptFile kept;
  kept.remember(path, written);  // the identity a write (or read) of `path` gave
  Result<KeptFile::Look> look = kept.look(path, [&] { return text; });
  bool stands = look.ok() && *look == KeptFile::Look::Unchanged;  // `text` may stand for the file
  EXPECT_TRUE(stands);
  EXPECT_TRUE(kept.unchanged(path, [&] { return text; }));
  // Another path, a forgotten file or an identity that could not be learnt stand for nothing.
  EXPECT_EQ(*kept.look(dir.path() / "other.json"), KeptFile::Look::Missing);
  const fs::path copy = dir.path() / "copy.json";
  ASSERT_TRUE(write_file_atomic(copy, text).ok());
  EXPECT_EQ(*kept.look(copy), KeptFile::Look::Changed);
  kept.remember(path, std::nullopt);
  EXPECT_FALSE(kept.remembers(path));
  EXPECT_EQ(*kept.look(path), KeptFile::Look::Changed);
  kept.remember(path, written);
  kept.forget();
  EXPECT_EQ(*kept.look(path), KeptFile::Look::Changed);
  // A failed look is an error.
  Result<KeptFile::Look> too_long = kept.look(dir.path() / std::string(300, 'x'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), "File name too long (os error 36)");
}

// Every change shows, even one that keeps the size and puts the modification time back; the
// library's own later write shows too, and a read learns the file as it is.
TEST(KeptFile, EveryChangeShows) {
  for (OutsideEdit edit : kOutsideEdits) {
    SCOPED_TRACE(outside_edit_name(edit));
    TempDir dir;
    const fs::path path = dir.path() / "doc.json";
    KeptFile kept;
    kept.remember(path, write_text(path, "alpha"));
    ASSERT_TRUE(edit_from_outside(path, "ALPHA", edit));
    EXPECT_EQ(*kept.look(path), KeptFile::Look::Changed);
    FileIdentity read{};
    ASSERT_EQ(*read_file(path, read), "ALPHA");
    kept.remember(path, read);
    EXPECT_TRUE(kept.unchanged(path, [] { return "ALPHA"; }));
    wait_past_change_time(path);
    ASSERT_TRUE(write_file_atomic(path, "alpha").ok());
    EXPECT_EQ(*kept.look(path), KeptFile::Look::Changed);
    std::filesystem::remove(path);
    EXPECT_EQ(*kept.look(path), KeptFile::Look::Missing);
  }
}

// Builds with the debug checks check what an "unchanged" answer vouches for: a kept text other
// than the file's ends the process.
TEST(KeptFileDeathTest, DebugChecksCompareTheKeptText) {
  if constexpr (!kDebugChecks) GTEST_SKIP() << "a build without the debug checks";
  TempDir dir;
  const fs::path path = dir.path() / "doc.json";
  KeptFile kept;
  kept.remember(path, write_text(path, "[1]"));
  EXPECT_TRUE(kept.unchanged(path, [] { return "[1]"; }));
  EXPECT_DEATH((void)kept.look(path, [] { return "[2]"; }), "holds other bytes");
}

}  // namespace
}  // namespace tovi
