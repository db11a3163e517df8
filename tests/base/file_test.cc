// Whole-file writes: every way of making the temporary file, what a crash leaves, the sweep,
// and writes that make no progress.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/os_error.h"
#include "test_support/dead_pid.h"
#include "test_support/outside_edits.h"
#include "test_support/temp_dir.h"
#include "test_support/temp_names.h"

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

// The sweep removes the library's own temporary files (".<name>.tovi-tmp-<token>-<pid>-<n>") of
// processes that are gone, and nothing else: not a file of the same shape of a live process, not
// one whose token is another host's or pid namespace's (its process id means nothing here), not
// one of the older shape without a token, not a file of anyone else that looks like a temporary
// file ("report.tmp-2024-12", the old "<name>.tmp-<pid>-<n>" shape with a dead process id), not a
// link or a folder, nothing behind a link.
TEST(SweepStaleTempFiles, RemovesOnlyTheLibrarysFilesOfDeadProcesses) {
  TempDir dir;
  const fs::path root = dir.path() / "tree";
  const fs::path elsewhere = dir.path() / "elsewhere";
  const pid_t dead_id = dead_pid();
  const std::string dead = std::to_string(dead_id);
  const std::string token = temp_file_token();
  ASSERT_EQ(token.size(), 12u);
  ASSERT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  ASSERT_NE(token, "000000000000") << "this host's boot id or pid namespace cannot be read";
  fs::create_directories(root / "a" / "b");
  fs::create_directories(elsewhere);
  const std::string stays[] = {"doc.json", "report.tmp-2024-12", "x.tmp-" + dead + "-0", "notes.tmp", "y.tmp-",
                               "doc.json.tovi-tmp-" + token + "-" + dead + "-1", ".tovi-tmp-" + token + "-" + dead + "-0",
                               ".z.tovi-tmp-" + token + "-abc-1", ".z.tovi-tmp-" + token + "-" + dead + "-",
                               ".z.tovi-tmp-" + token + "-" + dead + "-1x", ".z.tovi-tmp-" + token + dead + "-1",
                               ".z.tovi-tmp-" + token.substr(1) + "-" + dead + "-1",
                               temp_name_of("mine", ::getpid(), 0), temp_name_of("live", ::getppid(), 3),
                               // Another namespace's writer, which may be running; the older shape.
                               temp_name_of("far", dead_id, 8, other_temp_token()),
                               temp_name_of("far", dead_id, 9, "000000000000"),
                               ".old.tovi-tmp-" + dead + "-1"};
  for (const std::string& name : stays) ASSERT_TRUE(write_file_atomic(root / "a" / name, "keep").ok());
  // Links and folders under such names are not files of a write; a folder link is not entered.
  ASSERT_TRUE(write_file_atomic(elsewhere / "t", "t").ok());
  ASSERT_TRUE(write_file_atomic(elsewhere / temp_name_of("far", dead_id, 6), "far").ok());
  fs::create_symlink(elsewhere / "t", root / "a" / temp_name_of("link", dead_id, 4));
  fs::create_directory(root / "a" / temp_name_of("folder", dead_id, 5));
  fs::create_directory_symlink(elsewhere, root / "a" / "into");
  const std::string gone[] = {temp_name_of("doc.json", dead_id, 0), "a/b/" + temp_name_of("state.json", dead_id, 17),
                              "a/" + temp_name_of(".hidden", dead_id, 2), "a/b/" + temp_name_of("x", dead_id, 3)};
  for (const std::string& name : gone) ASSERT_TRUE(write_file_atomic(root / name, "stale").ok());

  EXPECT_EQ(sweep_stale_temp_files(root / "a" / "b", SweepDepth::Folder), 2u);
  EXPECT_EQ(sweep_stale_temp_files(root / "a"), 1u);
  EXPECT_EQ(sweep_stale_temp_files(root, SweepDepth::Folder), 1u);
  for (const std::string& name : gone) EXPECT_FALSE(fs::exists(root / name)) << name;
  for (const std::string& name : stays) {
    Result<std::string> kept = read_file(root / "a" / name);
    EXPECT_EQ(kept.ok() ? *kept : kept.error(), "keep") << name;
  }
  EXPECT_TRUE(fs::is_symlink(root / "a" / temp_name_of("link", dead_id, 4)));
  EXPECT_TRUE(fs::is_directory(root / "a" / temp_name_of("folder", dead_id, 5)));
  EXPECT_TRUE(fs::exists(elsewhere / temp_name_of("far", dead_id, 6)));
  EXPECT_EQ(sweep_stale_temp_files(root / "missing"), 0u);
}

// A folder sweep reads the folder's own entries only; a tree sweep every folder below it.
TEST(SweepStaleTempFiles, AFolderSweepReadsOnlyTheFolder) {
  TempDir dir;
  for (int i = 0; i < 40; ++i) fs::create_directories(dir.path() / "deep" / std::to_string(i));
  ASSERT_TRUE(write_file_atomic(dir.path() / "top", "t").ok());
  const uint64_t before = directory_entries_swept_for_testing();
  (void)sweep_stale_temp_files(dir.path(), SweepDepth::Folder);
  EXPECT_EQ(directory_entries_swept_for_testing() - before, 2u);  // "deep" and "top"
  (void)sweep_stale_temp_files(dir.path(), SweepDepth::Tree);
  EXPECT_EQ(directory_entries_swept_for_testing() - before, 2u + 42u);
}

namespace another_namespace {

// The writer's side of the two pipes between the test and a writer paused in the middle of its
// write, its temporary file named.
int to_test = -1;
int from_test = -1;

void pause_writer() {
  char byte = 'w';
  (void)!::write(to_test, &byte, 1);
  (void)!::read(from_test, &byte, 1);  // the test's word, or its end
}

// Exit codes of the test's child.
constexpr int kNoNamespace = 77;

// In the test's child: makes a pid namespace, whose first process (its init) sets its next
// process id so that the writer gets `writer_pid` there, a number no process has in the test's
// namespace; the writer replaces `doc` as a writer on NFS does, pausing with its temporary file
// named. Exits with the writer's result: 0 when its write succeeded.
[[noreturn]] void run_writer(const fs::path& doc, pid_t writer_pid) {
  if (::unshare(CLONE_NEWPID) != 0) ::_exit(kNoNamespace);
  const pid_t init = ::fork();
  if (init < 0) ::_exit(kNoNamespace);
  if (init == 0) {
    // The namespace (the writer with it) ends with the test's child, killed on a time-out.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC); fd >= 0) {
      const std::string last = std::to_string(writer_pid - 1);
      (void)!::write(fd, last.data(), last.size());
      ::close(fd);
    }
    const pid_t writer = ::fork();
    if (writer == 0) {
      set_temp_file_mode_for_testing(TempFileMode::Named);
      set_temp_file_written_hook_for_testing(&pause_writer);
      ::_exit(write_file_atomic(doc, "new").ok() ? 0 : 1);
    }
    int status = 0;
    if (writer < 0 || ::waitpid(writer, &status, 0) != writer || !WIFEXITED(status)) ::_exit(2);
    ::_exit(WEXITSTATUS(status));
  }
  int status = 0;
  if (::waitpid(init, &status, 0) != init || !WIFEXITED(status)) ::_exit(3);
  ::_exit(WEXITSTATUS(status));
}

// Whether `fd` has something to read within `seconds`.
bool readable_within(int fd, int seconds) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, seconds * 1000) == 1;
}

// The child's exit status, waited for at most `seconds` (then it is killed: -1).
int exit_status_within(pid_t child, int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    ::usleep(10'000);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return -1;
}

}  // namespace another_namespace

// Two containers share a folder: a writer in the other one, paused with its temporary file named
// (as on NFS, which has no unnamed files), has a process id that names no process here. A sweep
// here leaves its file alone, and its write ends well.
TEST(SweepStaleTempFiles, KeepsTheFileOfAWriterInAnotherPidNamespace) {
  using namespace another_namespace;
  TempDir dir;
  const fs::path doc = dir.path() / "state.json";
  ASSERT_TRUE(write_file_atomic(doc, "old").ok());
  const pid_t writer_pid = dead_pid();
  int to_test_pipe[2];
  int from_test_pipe[2];
  ASSERT_EQ(::pipe2(to_test_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_test_pipe, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(to_test_pipe[0]);
    ::close(from_test_pipe[1]);
    to_test = to_test_pipe[1];
    from_test = from_test_pipe[0];
    run_writer(doc, writer_pid);
  }
  ::close(to_test_pipe[1]);
  ::close(from_test_pipe[0]);
  const int go_on = from_test_pipe[1];
  // Whatever happens below, the writer is let go and the child waited for.
  struct Release {
    int fd;
    pid_t child;
    int status = -1;
    int finish() {
      if (fd >= 0) ::close(std::exchange(fd, -1));
      if (child > 0) status = exit_status_within(std::exchange(child, 0), 30);
      return status;
    }
    ~Release() { finish(); }
  } release{go_on, child};
  const bool paused = readable_within(to_test_pipe[0], 30);
  ::close(to_test_pipe[0]);
  if (!paused) {
    const int status = release.finish();
    if (status == kNoNamespace) GTEST_SKIP() << "no pid namespace can be made here";
    FAIL() << "the writer never paused; its child ended with " << status;
  }

  std::set<std::string> names = names_in(dir.path());
  names.erase("state.json");
  ASSERT_EQ(names.size(), 1u);
  const std::string temp = *names.begin();
  const std::string prefix = ".state.json.tovi-tmp-";
  ASSERT_EQ(temp.rfind(prefix, 0), 0u) << temp;
  EXPECT_NE(temp.substr(prefix.size(), 12), temp_file_token()) << temp;
  // Where the namespace let its next process id be set, the name holds a process id that names no
  // process here: a sweep judging by that alone would remove the live writer's file.
  if (temp.find("-" + std::to_string(writer_pid) + "-") != std::string::npos) {
    EXPECT_NE(::kill(writer_pid, 0), 0);
  }

  EXPECT_EQ(sweep_stale_temp_files(dir.path()), 0u);
  EXPECT_TRUE(fs::exists(dir.path() / temp));
  const char go = 'g';
  EXPECT_EQ(::write(go_on, &go, 1), 1);
  EXPECT_EQ(release.finish(), 0) << "the writer's write failed";
  EXPECT_EQ(*read_file(doc), "new");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"state.json"}));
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
