// Whole-file writes: every way of making the temporary file, what a crash leaves, the sweep,
// and writes that make no progress.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/os_error.h"
#include "test_support/dead_pid.h"
#include "test_support/outside_edits.h"
#include "test_support/temp_dir.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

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
      EXPECT_EQ(name.rfind(".doc.json.tovi-tmp-" + std::to_string(child) + "-", 0), 0u) << name;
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

TEST(CreateDirAll, MakesWhatIsMissingAndFailsAsTheLibraryDoes) {
  TempDir dir;
  const fs::path root = dir.path();
  ASSERT_TRUE(write_file_atomic(root / "file", "x").ok());
  fs::create_directories(root / "there");
  fs::create_directory_symlink(root / "there", root / "link");
  fs::create_symlink(root / "loop", root / "loop");
  struct Case {
    fs::path path;
    bool makes;
  };
  const Case cases[] = {{root / "there", true},     {root / "link", true},         {root / "new", true},
                        {root / "a" / "b" / "c", true}, {root / "d/", true},       {root / "link" / "e", true},
                        {root / "file", false},     {root / "file" / "sub", false}, {root / "loop", false},
                        {root / "loop" / "x", false}, {fs::path(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.native());
    Status made = create_dir_all(c.path);
    // The standard library's answer for the same path, which a failure leaves as it was.
    std::error_code expected;
    fs::create_directories(c.path, expected);
    if (!c.makes) {
      ASSERT_FALSE(made.ok());
      ASSERT_TRUE(expected);
      EXPECT_EQ(made.error(), os_error_text(expected.value()));
      continue;
    }
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_FALSE(expected) << expected.message();
    EXPECT_TRUE(fs::is_directory(c.path));
  }
}

TEST(ReadFile, ReadsEveryFileWhole) {
  TempDir dir;
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{200000}}) {
    SCOPED_TRACE(size);
    std::string bytes(size, 'x');
    for (size_t i = 0; i < size; i += 97) bytes[i] = static_cast<char>('a' + i % 26);
    const fs::path path = dir.path() / "f";
    ASSERT_TRUE(write_file_atomic(path, bytes).ok());
    EXPECT_EQ(*read_file(path), bytes);
    ReadStep step = ReadStep::Open;
    FileIdentity identity;
    EXPECT_EQ(*read_file(path, identity), bytes);
    EXPECT_EQ(identity.size, static_cast<int64_t>(size));
    Result<std::optional<std::string>> there = read_file_if_there(path, step);
    ASSERT_TRUE(there.ok() && there->has_value());
    EXPECT_EQ(**there, bytes);
    // From a later position, the rest.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, static_cast<off_t>(size / 2), SEEK_SET), static_cast<off_t>(size / 2));
    EXPECT_EQ(*read_open_file(fd), bytes.substr(size / 2));
    ::close(fd);
  }
  // A file whose size says nothing of its content.
  Result<std::string> status = read_file("/proc/self/status");
  ASSERT_TRUE(status.ok());
  EXPECT_NE(status->find("Pid:"), std::string::npos);
}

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

// The sweep removes the library's own temporary files (".<name>.tovi-tmp-<pid>-<n>") of processes
// that are gone, and nothing else: not a file of the same shape of a live process, not a file of
// anyone else that looks like a temporary file ("report.tmp-2024-12", the old "<name>.tmp-<pid>-<n>"
// shape with a dead process id), not a link or a folder, nothing behind a link.
TEST(SweepStaleTempFiles, RemovesOnlyTheLibrarysFilesOfDeadProcesses) {
  TempDir dir;
  const fs::path root = dir.path() / "tree";
  const fs::path elsewhere = dir.path() / "elsewhere";
  const std::string dead = std::to_string(dead_pid());
  const std::string self = std::to_string(::getpid());
  const std::string live = std::to_string(::getppid());
  fs::create_directories(root / "a" / "b");
  fs::create_directories(elsewhere);
  const std::string stays[] = {"doc.json", "report.tmp-2024-12", "x.tmp-" + dead + "-0", "notes.tmp", "y.tmp-",
                               "doc.json.tovi-tmp-" + dead + "-1", ".tovi-tmp-" + dead + "-0",
                               ".z.tovi-tmp-abc-1", ".z.tovi-tmp-" + dead + "-", ".z.tovi-tmp-" + dead + "-1x",
                               ".mine.tovi-tmp-" + self + "-0", ".live.tovi-tmp-" + live + "-3"};
  for (const std::string& name : stays) ASSERT_TRUE(write_file_atomic(root / "a" / name, "keep").ok());
  // Links and folders under such names are not files of a write; a folder link is not entered.
  ASSERT_TRUE(write_file_atomic(elsewhere / "t", "t").ok());
  ASSERT_TRUE(write_file_atomic(elsewhere / (".far.tovi-tmp-" + dead + "-6"), "far").ok());
  fs::create_symlink(elsewhere / "t", root / "a" / (".link.tovi-tmp-" + dead + "-4"));
  fs::create_directory(root / "a" / (".folder.tovi-tmp-" + dead + "-5"));
  fs::create_directory_symlink(elsewhere, root / "a" / "into");
  const std::string gone[] = {".doc.json.tovi-tmp-" + dead + "-0", "a/b/.state.json.tovi-tmp-" + dead + "-17",
                              "a/..hidden.tovi-tmp-" + dead + "-2"};
  for (const std::string& name : gone) ASSERT_TRUE(write_file_atomic(root / name, "stale").ok());

  EXPECT_EQ(sweep_stale_temp_files(root / "a"), 2u);
  EXPECT_EQ(sweep_stale_temp_files(root), 1u);
  for (const std::string& name : gone) EXPECT_FALSE(fs::exists(root / name)) << name;
  for (const std::string& name : stays) {
    Result<std::string> kept = read_file(root / "a" / name);
    EXPECT_EQ(kept.ok() ? *kept : kept.error(), "keep") << name;
  }
  EXPECT_TRUE(fs::is_symlink(root / "a" / (".link.tovi-tmp-" + dead + "-4")));
  EXPECT_TRUE(fs::is_directory(root / "a" / (".folder.tovi-tmp-" + dead + "-5")));
  EXPECT_TRUE(fs::exists(elsewhere / (".far.tovi-tmp-" + dead + "-6")));
  EXPECT_EQ(sweep_stale_temp_files(root / "missing"), 0u);
}

// Stand-ins for ::write.
ssize_t write_nothing(int, const void*, size_t) { return 0; }
int short_calls = 0;
ssize_t write_one_byte_then_nothing(int, const void*, size_t) { return short_calls++ == 0 ? 1 : 0; }
ssize_t interrupted_then_all(int, const void*, size_t size) {
  if (short_calls++ == 0) {
    errno = EINTR;
    return -1;
  }
  return static_cast<ssize_t>(size);
}
ssize_t no_space(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}

TEST(WriteAll, AWriteThatMakesNoProgressFails) {
  struct Case {
    WriteFunction write_fn;
    const char* expected;  // "" for success
  };
  const Case cases[] = {
      {write_nothing, "failed to write whole buffer"},
      {write_one_byte_then_nothing, "failed to write whole buffer"},
      {interrupted_then_all, ""},
      {no_space, "No space left on device (os error 28)"},
  };
  for (const Case& c : cases) {
    short_calls = 0;
    Status written = write_all(-1, "some bytes", c.write_fn);
    EXPECT_EQ(written.ok() ? "" : written.error(), c.expected);
  }
  // Nothing to write calls nothing.
  EXPECT_TRUE(write_all(-1, "", write_nothing).ok());
}

}  // namespace
}  // namespace tovi
