#include "base/path_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "test_support/temp_dir.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

// One lock spelt two ways: a whole folder, or one name in a lock file.
struct LockCase {
  const char* label;
  std::function<void(std::optional<PathLock>&, const fs::path& folder)> take;
  // Whether a fresh open description could take the lock now (tried without waiting, given back).
  std::function<bool(const fs::path& folder)> free_now;
};

bool folder_free(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

bool name_free(const fs::path& lock_file, std::string_view name) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  struct flock region {};
  region.l_type = F_WRLCK;
  region.l_whence = SEEK_SET;
  region.l_start = PathLock::name_offset(name);
  region.l_len = 1;
  const bool free = ::fcntl(fd, F_OFD_SETLK, &region) == 0;
  ::close(fd);
  return free;
}

std::vector<LockCase> lock_cases() {
  return {
      {"folder", [](std::optional<PathLock>& lock, const fs::path& folder) { lock.emplace(folder); },
       [](const fs::path& folder) { return folder_free(folder); }},
      {"name", [](std::optional<PathLock>& lock, const fs::path& folder) { lock.emplace(folder / ".locks", "s.json"); },
       [](const fs::path& folder) { return name_free(folder / ".locks", "s.json"); }},
  };
}

// Changes the current folder for one test and goes back afterwards.
class CurrentFolder {
 public:
  explicit CurrentFolder(const fs::path& to) : saved_(fs::current_path()) { fs::current_path(to); }
  ~CurrentFolder() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST(PathLock, HeaderExample) {
  TempDir dir;
  const fs::path runs_dir = dir.path() / "runs";
  const fs::path sessions_dir = dir.path() / "sessions";
  const std::string run_id = "wf-1";
  fs::create_directories(runs_dir / run_id);
  bool unlocked = false;
  auto go_on_unlocked = [&] { unlocked = true; };
  PathLock drive(runs_dir / run_id);
  PathLock turn(sessions_dir / ".session-locks", "chat-1.json");
  if (!turn.held()) go_on_unlocked();
  EXPECT_TRUE(drive.held());
  EXPECT_FALSE(unlocked);
  EXPECT_FALSE(folder_free(runs_dir / run_id));
  EXPECT_FALSE(name_free(sessions_dir / ".session-locks", "chat-1.json"));
}

// A folder "real" and a link "link" to it.
void make_real_and_link(const TempDir& dir) {
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink("real", dir.path() / "link");
}

TEST(PathLock, EverySpellingOfTheFolderMeetsOneLock) {
  for (const LockCase& c : lock_cases()) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    make_real_and_link(dir);
    const fs::path real = dir.path() / "real";
    CurrentFolder here(dir.path());
    for (const fs::path& spelling : {dir.path() / "link", fs::path("real"), fs::path("link/../real/.")}) {
      SCOPED_TRACE(spelling.string());
      {
        std::optional<PathLock> lock;
        c.take(lock, spelling);
        EXPECT_TRUE(lock->held());
        EXPECT_FALSE(c.free_now(real));
      }
      EXPECT_TRUE(c.free_now(real));
    }
  }
}

// Makes every kernel lock fail for one test, as a file system without them does.
class KernelLocksRefused {
 public:
  explicit KernelLocksRefused(bool refused) { PathLock::refuse_kernel_locks_for_testing(refused); }
  ~KernelLocksRefused() { PathLock::refuse_kernel_locks_for_testing(false); }
};

// Where the file system refuses kernel locks the threads of one process still wait for each
// other; `free_now` (a kernel lock tried from outside) then says nothing and is not asked.
TEST(PathLock, AThreadWaitsForAnotherAndNeverForItself) {
  for (const bool refused : {false, true})
  for (const LockCase& c : lock_cases()) {
    SCOPED_TRACE(std::string(c.label) + (refused ? ", kernel locks refused" : ""));
    KernelLocksRefused mode(refused);
    TempDir dir;
    make_real_and_link(dir);
    std::atomic<bool> waiting{false};
    std::atomic<bool> released{false};
    std::atomic<bool> saw_release{false};
    std::thread other;
    {
      std::optional<PathLock> held;
      c.take(held, dir.path() / "real");
      {
        // A nested use on the same thread (by another spelling) has it at once, without a hold of
        // its own: the lock stays until the outer one ends.
        std::optional<PathLock> again;
        c.take(again, dir.path() / "link");
        EXPECT_TRUE(again->held());
      }
      EXPECT_TRUE(held->held());
      if (!refused) {
        EXPECT_FALSE(c.free_now(dir.path() / "real"));
      }
      other = std::thread([&] {
        waiting = true;
        std::optional<PathLock> mine;
        c.take(mine, dir.path() / "link");
        saw_release = released.load();
      });
      while (!waiting) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the other thread reach the lock
      released = true;
    }
    other.join();
    EXPECT_TRUE(saw_release);
    EXPECT_TRUE(c.free_now(dir.path() / "real"));
  }
}

TEST(PathLock, NamesOfOneLockFileDoNotWaitForEachOther) {
  TempDir dir;
  PathLock one(dir.path() / ".locks", "a.json");
  EXPECT_FALSE(name_free(dir.path() / ".locks", "a.json"));
  EXPECT_TRUE(name_free(dir.path() / ".locks", "b.json"));
  // Another thread takes another name while this one holds the first.
  std::thread([&] { EXPECT_TRUE(PathLock(dir.path() / ".locks", "b.json").held()); }).join();
}

TEST(PathLock, TheLockFileIsMadeWithItsFolderAndStaysEmpty) {
  TempDir dir;
  const fs::path lock_file = dir.path() / "new" / "folder" / ".locks";
  {
    PathLock lock(lock_file, "s.json");
    EXPECT_TRUE(lock.held());
  }
  EXPECT_TRUE(fs::is_regular_file(lock_file));
  EXPECT_EQ(fs::file_size(lock_file), 0u);
}

TEST(PathLock, ALockThatCannotBeTakenIsNotHeld) {
  TempDir dir;
  EXPECT_FALSE(PathLock(dir.path() / "missing").held());
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  fs::create_directories(dir.path() / "target");
  fs::create_symlink("target/.locks", dir.path() / ".locks");  // a lock file never follows a link
  EXPECT_FALSE(PathLock(dir.path() / ".locks", "s.json").held());
  EXPECT_FALSE(fs::exists(dir.path() / "target" / ".locks"));
}

TEST(PathLock, NameOffsetsAreFixedAndFitIn62Bits) {
  // FNV-1a of the bytes, folded to 62 bits: the same in every process that shares the folder.
  EXPECT_EQ(PathLock::name_offset(""), 860922984064492326);
  EXPECT_EQ(PathLock::name_offset("chat-1.json"), 2814050195826402576);
  EXPECT_NE(PathLock::name_offset("a.json"), PathLock::name_offset("b.json"));
  for (std::string_view name : {"", "a.json", "chat-1.json", "a-very-long-session-name-of-some-length.json"}) {
    EXPECT_GE(PathLock::name_offset(name), 0);
    EXPECT_LT(PathLock::name_offset(name), int64_t{1} << 62);
  }
}

// A child process takes the lock and holds it until told to end (or is killed); the parent sees
// the lock busy meanwhile and free once the child is gone.
TEST(PathLock, AnotherProcessWaitsAndADeadOneHoldsNothing) {
  for (const LockCase& c : lock_cases()) {
    for (bool killed : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (killed ? ", killed" : ", ends"));
      TempDir dir;
      int locked[2], go[2];
      ASSERT_EQ(::pipe(locked), 0);
      ASSERT_EQ(::pipe(go), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        std::optional<PathLock> lock;
        c.take(lock, dir.path());
        char byte = lock->held() ? 'y' : 'n';
        if (::write(locked[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(2);
        lock.reset();
        ::_exit(0);
      }
      char byte = 0;
      ASSERT_EQ(::read(locked[0], &byte, 1), 1);
      EXPECT_EQ(byte, 'y');
      EXPECT_FALSE(c.free_now(dir.path()));
      if (killed) {
        ::kill(child, SIGKILL);
      } else {
        ASSERT_EQ(::write(go[1], "x", 1), 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(c.free_now(dir.path()));
      for (int fd : {locked[0], locked[1], go[0], go[1]}) ::close(fd);
    }
  }
}

// A child forked while the lock is held inherits the descriptor; the parent's release frees the
// lock all the same, while the child still lives.
TEST(PathLock, AForkedChildKeepsNothingOnceTheHolderReleases) {
  for (const LockCase& c : lock_cases()) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::optional<PathLock> lock;
    c.take(lock, dir.path());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char byte;
      ::_exit(::read(go[0], &byte, 1) == 1 ? 0 : 2);
    }
    lock.reset();
    EXPECT_TRUE(c.free_now(dir.path()));
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(go[0]);
    ::close(go[1]);
  }
}

}  // namespace
}  // namespace tovi
