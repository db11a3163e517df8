// The sweep of stale temporary files: only the library's own files of dead writers of this host
// and pid namespace go, and a folder sweep reads only the folder.
#include "base/stale_temp_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "base/atomic_write.h"
#include "base/file.h"
#include "base/temp_name.h"
#include "test_support/dead_pid.h"
#include "test_support/folder_snapshot.h"
#include "test_support/temp_dir.h"
#include "test_support/temp_names.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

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

}  // namespace
}  // namespace tovi
