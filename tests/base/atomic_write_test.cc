// Whole-document writes: every way of making the temporary file, what a crash leaves, the identity
// a write gives, and the folder made on the way.
#include "base/atomic_write.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/stale_temp_files.h"
#include "base/temp_name.h"
#include "test_support/folder_snapshot.h"
#include "test_support/outside_edits.h"
#include "test_support/refused_calls.h"
#include "test_support/temp_dir.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

// Puts back the default way of making temporary files when a test ends.
class TempFileModeTest : public ::testing::TestWithParam<TempFileMode> {
 protected:
  void SetUp() override { set_temp_file_mode_for_testing(GetParam()); }
  void TearDown() override { set_temp_file_mode_for_testing(TempFileMode::Automatic); }
  TempDir dir_;
};

TEST_P(TempFileModeTest, ReplacesWholeAndLeavesOnlyTheTarget) {
  const fs::path doc = dir_.path() / "doc.json";
  ASSERT_TRUE(write_file_atomic(doc, "first, and longer").ok());
  ASSERT_TRUE(write_file_atomic(doc, "[]").ok());
  EXPECT_EQ(*read_file(doc), "[]");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(doc.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

  // Relative to an open folder.
  int folder = ::open(dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_TRUE(write_file_atomic_at(folder, "at.txt", "at").ok());
  ASSERT_TRUE(write_file_atomic_at(folder, "at.txt", "again").ok());
  ::close(folder);
  EXPECT_EQ(*read_file(dir_.path() / "at.txt"), "again");
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"doc.json", "at.txt"}));

  // Failures leave nothing either: a folder in the way, a missing folder.
  fs::create_directory(dir_.path() / "folder");
  Status onto_folder = write_file_atomic(dir_.path() / "folder", "x");
  ASSERT_FALSE(onto_folder.ok());
  EXPECT_EQ(onto_folder.error(), "Is a directory (os error 21)");
  Status no_folder = write_file_atomic(dir_.path() / "no" / "doc", "x");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"doc.json", "at.txt", "folder"}));
}

// The caller's check comes once the bytes are written and before the target is replaced: a
// refusal leaves the target as it was, no temporary file, and says `WriteStep::Refused`; a check
// that allows lets the write go through. A missing folder is still made before the check is asked.
bool allow_replace = true;
int replace_checks = 0;
Status check_replace() {
  ++replace_checks;
  return allow_replace ? ok_status() : Status(fail("refused for the test"));
}

TEST_P(TempFileModeTest, ACheckBeforeTheReplaceCanRefuseIt) {
  const fs::path doc = dir_.path() / "sub" / "doc.json";
  const std::string_view first[] = {"first"};
  const std::string_view second[] = {"second, ", "refused"};
  WriteStep step = WriteStep::Write;
  allow_replace = true;
  replace_checks = 0;
  ASSERT_TRUE(write_file_atomic_making_folder(doc, first, step, nullptr, &check_replace).ok());
  EXPECT_EQ(replace_checks, 1);
  allow_replace = false;
  std::optional<FileIdentity> identity = FileIdentity{};
  Status refused = write_file_atomic_making_folder(doc, second, step, &identity, &check_replace);
  allow_replace = true;
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "refused for the test");
  EXPECT_EQ(step, WriteStep::Refused);
  EXPECT_FALSE(identity.has_value());
  EXPECT_EQ(replace_checks, 2);
  EXPECT_EQ(*read_file(doc), "first");
  EXPECT_EQ(names_in(doc.parent_path()), (std::set<std::string>{"doc.json"}));
}

// A document given in pieces holds exactly their joined bytes: more pieces than one gathering
// write takes, empty ones among them.
TEST_P(TempFileModeTest, PiecesAreWrittenAsTheirJoinedText) {
  std::vector<std::string> texts;
  for (int i = 0; i < 2500; ++i) texts.push_back(i % 7 == 0 ? "" : std::to_string(i) + std::string(i % 13, '.'));
  std::vector<std::string_view> pieces(texts.begin(), texts.end());
  std::string joined;
  for (const std::string& text : texts) joined += text;
  const fs::path doc = dir_.path() / "made" / "doc.json";
  for (size_t count : {size_t{0}, size_t{1}, size_t{3}, pieces.size()}) {
    std::span<const std::string_view> some(pieces.data(), count);
    WriteStep step = WriteStep::Folder;
    ASSERT_TRUE(write_file_atomic_making_folder(doc, some, step).ok()) << count;
    EXPECT_EQ(step, WriteStep::Write);
    std::string expected;
    for (std::string_view piece : some) expected += piece;
    EXPECT_EQ(*read_file(doc), expected) << count;
  }
  EXPECT_EQ(*read_file(doc), joined);
  EXPECT_EQ(names_in(dir_.path() / "made"), (std::set<std::string>{"doc.json"}));
}

// A process killed in the middle of writing a document (it goes past its file size limit).
TEST_P(TempFileModeTest, AKilledWriterLeavesNothingAfterTheSweep) {
  const fs::path doc = dir_.path() / "doc.json";
  ASSERT_TRUE(write_file_atomic(doc, "old").ok());
  pid_t child = ::fork();
  if (child == 0) {
    struct rlimit no_core {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    struct rlimit small {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    (void)write_file_atomic(doc, std::string(1 << 20, 'x'));
    ::_exit(0);  // not reached: SIGXFSZ ends the process in the middle of the write
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(*read_file(doc), "old");

  const std::set<std::string> names = names_in(dir_.path());
  const size_t left = names.size() - 1;
  // An unnamed temporary file vanishes with its process; a named one stays until the sweep. It
  // bears the child's own process id, not the one the parent had read before the fork.
  EXPECT_EQ(left, GetParam() == TempFileMode::Named ? 1u : 0u);
  for (const std::string& name : names) {
    if (name != "doc.json") {
      EXPECT_EQ(name.rfind(".doc.json.tovi-tmp-" + temp_file_token() + "-" + std::to_string(child) + "-", 0), 0u)
          << name;
    }
  }
  EXPECT_EQ(sweep_stale_temp_files(dir_.path()), left);
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"doc.json"}));
  EXPECT_EQ(*read_file(doc), "old");
}

// The identity a write gives is the one the file then shows, whichever way it was made; any later
// change by someone else shows another.
TEST_P(TempFileModeTest, WrittenIdentityIsTheFilesUntilItChanges) {
  const fs::path doc = dir_.path() / "sub" / "doc.json";
  EXPECT_EQ(*file_identity(doc), std::nullopt);
  const std::string_view pieces[] = {"[", "1,", "2]"};
  WriteStep step = WriteStep::Folder;
  std::optional<FileIdentity> written;
  ASSERT_TRUE(write_file_atomic_making_folder(doc, pieces, step, &written).ok());
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->size, 5);
  EXPECT_EQ(*file_identity(doc), written);
  FileIdentity read_identity;
  EXPECT_EQ(*read_file(doc, read_identity), "[1,2]");
  EXPECT_EQ(read_identity, *written);

  // Replaced by another write of the same bytes: another file.
  std::optional<FileIdentity> again;
  ASSERT_TRUE(write_file_atomic_making_folder(doc, pieces, step, &again).ok());
  EXPECT_NE(again, written);
  EXPECT_EQ(*file_identity(doc), again);
  // Changed in place to the same size at a later time.
  struct stat before {};
  ASSERT_EQ(::stat(doc.c_str(), &before), 0);
  int fd = ::open(doc.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "3", 1, 1), 1);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  times[1].tv_nsec = (times[1].tv_nsec + 1) % 1'000'000'000;
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
  std::optional<FileIdentity> edited = *file_identity(doc);
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(edited->inode, again->inode);
  EXPECT_NE(edited, again);
  // Grown in place.
  ASSERT_TRUE(append_from_outside(doc, " "));
  EXPECT_NE(*file_identity(doc), edited);
}

INSTANTIATE_TEST_SUITE_P(EveryMode, TempFileModeTest,
                         ::testing::Values(TempFileMode::Automatic, TempFileMode::ProcLink, TempFileMode::Named));

TEST(WriteFileAtomicMakingFolder, MakesTheFolderOnlyWhenMissing) {
  TempDir dir;
  WriteStep step = WriteStep::Folder;
  ASSERT_TRUE(write_file_atomic_making_folder(dir.path() / "a" / "b" / "doc.json", "[]", step).ok());
  EXPECT_EQ(*read_file(dir.path() / "a" / "b" / "doc.json"), "[]");
  ASSERT_TRUE(write_file_atomic_making_folder(dir.path() / "a" / "b" / "doc.json", "[1]", step).ok());
  EXPECT_EQ(*read_file(dir.path() / "a" / "b" / "doc.json"), "[1]");
  // A file where a folder should be: making the folder fails, with the words of create_dir_all.
  ASSERT_TRUE(write_file_atomic(dir.path() / "file", "x").ok());
  Status blocked = write_file_atomic_making_folder(dir.path() / "file" / "sub" / "doc.json", "[]", step);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(step, WriteStep::Folder);
  EXPECT_EQ(blocked.error(), create_dir_all(dir.path() / "file" / "sub").error());
  // A folder in the target's place: the write fails.
  fs::create_directories(dir.path() / "a" / "taken");
  Status onto_folder = write_file_atomic_making_folder(dir.path() / "a" / "taken", "[]", step);
  ASSERT_FALSE(onto_folder.ok());
  EXPECT_EQ(step, WriteStep::Write);
  EXPECT_EQ(onto_folder.error(), "Is a directory (os error 21)");
}

// Where a sandbox refuses O_TMPFILE or linkat (as seccomp filters answer, with EPERM or ENOSYS),
// the temporary file is named from the start: each write still puts the whole document in place,
// and nothing else is left in the folder.
TEST(WriteFileAtomicRefused, WritesWholeDocumentsWhereUnnamedFilesAreRefused) {
  struct Case {
    const char* what;
    RefusedCall refused;
  };
  const Case cases[] = {
      {"O_TMPFILE refused with EPERM", {SYS_openat, EPERM, 2, O_TMPFILE}},
      {"linkat refused with EPERM", {SYS_linkat, EPERM}},
      {"linkat refused with ENOSYS", {SYS_linkat, ENOSYS}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    expect_with_calls_refused({c.refused}, [&] {
      const fs::path doc = dir.path() / "doc.json";
      for (const std::string_view text : {"first, and longer", "[]"}) {
        const Status written = write_file_atomic(doc, text);
        ASSERT_TRUE(written.ok()) << written.error();
        EXPECT_EQ(*read_file(doc), text);
      }
      const fs::path made = dir.path() / "sub" / "doc.json";
      const std::string_view pieces[] = {"[", "1,", "2]"};
      WriteStep step = WriteStep::Folder;
      std::optional<FileIdentity> identity;
      const Status written = write_file_atomic_making_folder(made, pieces, step, &identity);
      ASSERT_TRUE(written.ok()) << written.error();
      EXPECT_EQ(*read_file(made), "[1,2]");
      EXPECT_EQ(*file_identity(made), identity);
      EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"doc.json", "sub"}));
      EXPECT_EQ(names_in(dir.path() / "sub"), (std::set<std::string>{"doc.json"}));
    });
  }
}

}  // namespace
}  // namespace tovi
