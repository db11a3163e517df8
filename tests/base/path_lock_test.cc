#include "base/path_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "base/lock_owner.h"
#include "base/log.h"
#include "test_support/temp_dir.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// How long a step that could hang may take before the test calls it a hang (never a measure).
constexpr seconds kHangBound{30};

// Whether a fresh open description could take `name`'s byte now (tried without waiting, given back).
bool name_free(const fs::path& lock_file, std::string_view name, int64_t offset = -1) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0) << lock_file;
  struct flock region {};
  region.l_type = F_WRLCK;
  region.l_whence = SEEK_SET;
  region.l_start = offset >= 0 ? offset : PathLock::name_offset(name);
  region.l_len = 1;
  const bool free = ::fcntl(fd, F_OFD_SETLK, &region) == 0;
  ::close(fd);
  return free;
}

// Waits for a child process; one still running after the bound is killed and counts as -1 (a hang).
int wait_for_child(pid_t child, seconds bound = kHangBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  for (;;) {
    if (::waitpid(child, &status, WNOHANG) == child) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Runs `body` in a forked child and gives its exit code (-1 for a hang).
int exit_code_in_child(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  return child < 0 ? -2 : wait_for_child(child);
}

// Reads one value written by another process, or false when none came within the bound.
template <typename T>
bool read_within_bound(int fd, T& value) {
  struct pollfd ready {fd, POLLIN, 0};
  return ::poll(&ready, 1, static_cast<int>(kHangBound.count() * 1000)) == 1 &&
         ::read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

// Takes a lock on another thread; the future says whether it was held, and its error.
struct Attempt {
  std::future<std::pair<bool, std::string>> result;
  std::thread thread;

  // Whether the attempt ended within the bound; it is joined either way once `release` was run.
  bool ended() { return result.wait_for(kHangBound) == std::future_status::ready; }
  Attempt() = default;
  Attempt(Attempt&&) = default;
  ~Attempt() {
    if (thread.joinable()) thread.join();
  }
};

// Starts `take` on a new thread under a work asked for by `caller` (none: no current work).
Attempt attempt(std::function<std::pair<bool, std::string>()> take, LockOwnerRef caller, bool with_work = true) {
  std::promise<std::pair<bool, std::string>> promise;
  Attempt a;
  a.result = promise.get_future();
  a.thread = std::thread([take = std::move(take), caller = std::move(caller), with_work,
                          promise = std::move(promise)]() mutable {
    std::optional<LockOwnerScope> work;
    if (with_work) work.emplace(caller);
    promise.set_value(take());
  });
  return a;
}

std::function<std::pair<bool, std::string>()> take_and_leave(fs::path lock_file, std::string name) {
  return [lock_file = std::move(lock_file), name = std::move(name)] {
    PathLock lock(lock_file, name, "the turn on '" + name + "'");
    return std::make_pair(lock.held(), lock.error());
  };
}

// Makes every kernel lock fail for one test, as a file system without them does.
class KernelLocksRefused {
 public:
  explicit KernelLocksRefused(bool refused) { PathLock::refuse_kernel_locks_for_testing(refused); }
  ~KernelLocksRefused() { PathLock::refuse_kernel_locks_for_testing(false); }
};

// Every name on one byte of the lock file, as if all their offsets met.
class NamesOnOneByte {
 public:
  static constexpr int64_t kByte = 4242;
  NamesOnOneByte() {
    PathLock::offset_names_for_testing([](std::string_view) { return kByte; });
  }
  ~NamesOnOneByte() { PathLock::offset_names_for_testing(nullptr); }
};

// Changes the current folder for one test and goes back afterwards.
class CurrentFolder {
 public:
  explicit CurrentFolder(const fs::path& to) : saved_(fs::current_path()) { fs::current_path(to); }
  ~CurrentFolder() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// One turn as a caller of the lock does it; `wrote` says whether it got as far as its write.
Status turn_on(const fs::path& sessions_dir, bool& wrote) {
  LockOwnerScope work(current_lock_owner());
  PathLock turn(sessions_dir / ".session-locks", "chat-1.json", "the turn on session file 'chat-1.json'");
  if (!turn.held()) return fail(turn.error());
  if (Status s = turn.still_current(); !s.ok()) return s;  // just before writing
  wrote = !name_free(sessions_dir / ".session-locks", "chat-1.json");
  return ok_status();
}

TEST(PathLock, HeaderExample) {
  TempDir dir;
  bool wrote = false;
  Status turn = turn_on(dir.path() / "sessions", wrote);
  EXPECT_TRUE(turn.ok()) << turn.error();
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(name_free(dir.path() / "sessions" / ".session-locks", "chat-1.json"));
}

TEST(PathLock, LockOwnerHeaderExample) {
  TempDir dir;
  const fs::path lock_file = dir.path() / ".session-locks";
  const std::string name = "s1.json";
  LockOwnerScope turn(current_lock_owner());
  PathLock session(lock_file, name, "the turn on session 's1'");
  EXPECT_TRUE(session.held());
  EXPECT_EQ(current_lock_owner(), turn.owner());
}

// A folder "real" and a link "link" to it.
void make_real_and_link(const TempDir& dir) {
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink("real", dir.path() / "link");
}

TEST(PathLock, EverySpellingOfTheFolderMeetsOneLock) {
  TempDir dir;
  make_real_and_link(dir);
  const fs::path real = dir.path() / "real" / ".locks";
  CurrentFolder here(dir.path());
  for (const fs::path& spelling : {dir.path() / "link", fs::path("real"), fs::path("link/../real/.")}) {
    SCOPED_TRACE(spelling.string());
    std::optional<PathLock> lock;
    lock.emplace(spelling / ".locks", "s.json");
    EXPECT_TRUE(lock->held());
    EXPECT_FALSE(name_free(real, "s.json"));
    // Another work takes the lock through another spelling only once this one lets go.
    Attempt other = attempt(take_and_leave(dir.path() / "link" / ".locks", "s.json"), nullptr);
    EXPECT_NE(other.result.wait_for(std::chrono::milliseconds(20)), std::future_status::ready);
    lock.reset();
    ASSERT_TRUE(other.ended());
    EXPECT_TRUE(other.result.get().first);
    EXPECT_TRUE(name_free(real, "s.json"));
  }
}

// Another work on another thread waits for the holder; the holder's own work nests without a
// second hold, with kernel locks or without (`name_free`, a kernel lock tried from outside, then
// says nothing and is not asked).
TEST(PathLock, AnotherWorkWaitsAndTheHoldersOwnWorkNests) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "kernel locks refused" : "kernel locks");
    KernelLocksRefused mode(refused);
    TempDir dir;
    make_real_and_link(dir);
    std::atomic<bool> released{false};
    std::optional<Attempt> other;
    {
      LockOwnerScope work(current_lock_owner());
      PathLock held(dir.path() / "real" / ".locks", "s.json");
      {
        PathLock again(dir.path() / "link" / ".locks", "s.json");  // the same work, another spelling
        EXPECT_TRUE(again.held());
        EXPECT_TRUE(again.still_current().ok());
      }
      EXPECT_TRUE(held.held());
      if (!refused) {
        EXPECT_FALSE(name_free(dir.path() / "real" / ".locks", "s.json"));
      }
      other.emplace(attempt(
          [&] {
            PathLock mine(dir.path() / "link" / ".locks", "s.json");
            return std::make_pair(mine.held() && released.load(), mine.error());
          },
          nullptr));
      EXPECT_NE(other->result.wait_for(std::chrono::milliseconds(20)), std::future_status::ready);
      released = true;
    }
    ASSERT_TRUE(other->ended());
    EXPECT_TRUE(other->result.get().first);  // held, and only after the holder let go
    EXPECT_TRUE(name_free(dir.path() / "real" / ".locks", "s.json"));
  }
}

// A work that could only wait for the holder while the holder waits for it fails at once, with an
// error naming what it asked for: another work on the holder's thread (asked for by the holder, or
// not), a thread with no current work on the holder's thread, and a work on another thread asked
// for by the holder (directly or through another work), as a host callback's request is served.
TEST(PathLock, AWorkThatTheHolderWaitsForFailsAtOnce) {
  enum class Taker { AskedForByHolder, OwnWork, NoWork };
  struct Case {
    const char* label;
    bool holder_has_work;
    Taker taker;
    bool on_holders_thread;
    int works_between;  // works between the holder and a taker asked for by it
  };
  const Case cases[] = {
      {"a work asked for by the holder, on its thread", true, Taker::AskedForByHolder, true, 0},
      {"a work of its own, on the holder's thread", true, Taker::OwnWork, true, 0},
      {"no work on either, one thread", false, Taker::NoWork, true, 0},
      {"a work asked for by the holder, on another thread", true, Taker::AskedForByHolder, false, 0},
      {"a work asked for through another, on another thread", true, Taker::AskedForByHolder, false, 1},
  };
  const std::string expected =
      "The turn on 's.json' is held by the call this one was made from; a host callback cannot wait for it";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path lock_file = dir.path() / ".locks";
    std::optional<LockOwnerScope> holder_work;
    if (c.holder_has_work) holder_work.emplace(current_lock_owner());
    std::optional<PathLock> held;
    held.emplace(lock_file, "s.json");
    ASSERT_TRUE(held->held());
    LockOwnerRef caller = c.taker == Taker::AskedForByHolder ? current_lock_owner() : nullptr;
    for (int i = 0; i < c.works_between; ++i) caller = std::make_shared<const LockOwner>(LockOwner{caller});
    const bool with_work = c.taker != Taker::NoWork;
    std::pair<bool, std::string> taken;
    if (c.on_holders_thread) {
      std::optional<LockOwnerScope> work;
      if (with_work) work.emplace(caller);
      taken = take_and_leave(lock_file, "s.json")();
      EXPECT_TRUE(held->held());
      EXPECT_TRUE(held->still_current().ok());
      EXPECT_FALSE(name_free(lock_file, "s.json"));  // the failed taker took nothing from the holder
    } else {
      Attempt other = attempt(take_and_leave(lock_file, "s.json"), caller, with_work);
      const bool ended = other.ended();
      held.reset();  // lets a waiting taker through, so that its thread ends either way
      ASSERT_TRUE(ended) << "the taker waited for the work it serves";
      taken = other.result.get();
    }
    EXPECT_FALSE(taken.first);
    EXPECT_EQ(taken.second, expected);
  }
}

// A wait that a chain of locks would close fails at once, whoever comes to wait last: work X holds
// "a"; work Y holds "b" and waits for "a"; a work asked for by X (X waits for it) then asks for
// "b", which Y holds while it waits for X. The one that comes to wait last is refused with the
// chain's text (the work of X's, unless Y was slow to ask for "a"); Y gets "a" once X lets go.
TEST(PathLock, AWorkThatTheHolderWaitsForThroughAnotherLockFailsAtOnce) {
  TempDir dir;
  const fs::path lock_file = dir.path() / ".locks";
  LockOwnerScope x(current_lock_owner());
  std::optional<PathLock> a;
  a.emplace(lock_file, "a");
  ASSERT_TRUE(a->held());
  std::promise<void> b_held;
  Attempt y = attempt(
      [&] {
        PathLock b(lock_file, "b");
        b_held.set_value();
        PathLock then_a(lock_file, "a");
        return std::make_pair(b.held() && then_a.held(), then_a.error());
      },
      nullptr);
  b_held.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets Y come to wait for "a"
  Attempt z = attempt(take_and_leave(lock_file, "b"), current_lock_owner());
  ASSERT_TRUE(z.ended()) << "a work that Y waits for, through X, waited for Y";
  const std::pair<bool, std::string> taken = z.result.get();
  a.reset();
  ASSERT_TRUE(y.ended());
  const std::pair<bool, std::string> y_taken = y.result.get();
  if (!taken.first) {  // Y waited first: the work of X's is refused
    EXPECT_EQ(taken.second, "The turn on 'b' is held by a call that waits for this one; waiting would never end");
    EXPECT_TRUE(y_taken.first);
  } else {  // the work of X's waited first (Y was slow to ask): Y is refused
    EXPECT_EQ(y_taken.second, "'a' is held by a call that waits for this one; waiting would never end");
  }
}

// Two names whose bytes meet: in one process neither waits for the other (a turn on one whose
// callback runs a turn on the other, on another thread), the byte is held once for both and
// unlocked when the last leaves, and each name still keeps other works of its own name out.
TEST(PathLock, NamesOnOneByteShareItsHoldWithinTheProcess) {
  NamesOnOneByte one_byte;
  TempDir dir;
  const fs::path lock_file = dir.path() / ".locks";
  LockOwnerScope work(current_lock_owner());
  std::optional<PathLock> a;
  a.emplace(lock_file, "a.json");
  ASSERT_TRUE(a->held());
  std::promise<void> let_b_go;
  std::promise<void> b_held;
  std::thread b_thread([&, caller = current_lock_owner()] {
    LockOwnerScope callback(caller);
    PathLock b(lock_file, "b.json");
    b_held.set_value();
    let_b_go.get_future().wait();
  });
  std::future<void> b_taken = b_held.get_future();
  const bool shared = b_taken.wait_for(kHangBound) == std::future_status::ready;
  // The same name is still kept out: an unrelated work waits for "a.json".
  Attempt same_name = attempt(take_and_leave(lock_file, "a.json"), nullptr);
  EXPECT_NE(same_name.result.wait_for(std::chrono::milliseconds(20)), std::future_status::ready);
  a.reset();
  EXPECT_TRUE(same_name.ended());
  EXPECT_TRUE(same_name.result.get().first);
  EXPECT_FALSE(name_free(lock_file, "", NamesOnOneByte::kByte));  // "b.json" still holds the byte
  let_b_go.set_value();
  b_thread.join();
  EXPECT_TRUE(shared) << "a name waited for another name of its own process on the same byte";
  EXPECT_TRUE(name_free(lock_file, "", NamesOnOneByte::kByte));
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

// A lock file made by a lock is as writable as its folder lets, whatever the umask: a second user
// of a shared folder can lock there too. Never more than the folder.
TEST(PathLock, AMadeLockFileHasItsFoldersReadAndWriteBits) {
  const mode_t saved = ::umask(022);
  for (const mode_t folder_mode : {0755, 0775, 0777, 0700, 0750}) {
    SCOPED_TRACE(folder_mode);
    TempDir dir;
    const fs::path folder = dir.path() / "sessions";
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), folder_mode), 0);
    EXPECT_TRUE(PathLock(folder / ".locks", "s.json").held());
    struct stat st;
    ASSERT_EQ(::stat((folder / ".locks").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, folder_mode & 0666);
  }
  ::umask(saved);
}

// A lock file that cannot be opened for writing gives an error naming what and where, never a
// lock that seems held or a silent run without one.
TEST(PathLock, ALockFileThatCannotBeOpenedForWritingIsAnError) {
  struct Case {
    const char* label;
    const char* lock_file;  // in the test's folder
    std::function<void(const fs::path& lock_file)> make;
    const char* system_text;
  };
  std::vector<Case> cases = {
      {"a directory in its place", ".locks", [](const fs::path& f) { fs::create_directories(f); },
       "Is a directory (os error 21)"},
      {"a symbolic link", ".locks", [](const fs::path& f) { fs::create_symlink("elsewhere", f); },
       "Too many levels of symbolic links (os error 40)"},
      {"its folder a file", "f/.locks", [](const fs::path& f) { std::ofstream(f.parent_path()).close(); },
       "Not a directory (os error 20)"},
  };
  if (::geteuid() != 0) {  // root may write any file
    cases.push_back({"a read-only file", ".locks",
                     [](const fs::path& f) {
                       std::ofstream(f).close();
                       fs::permissions(f, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
                     },
                     "Permission denied (os error 13)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path lock_file = dir.path() / c.lock_file;
    c.make(lock_file);
    PathLock lock(lock_file, "s.json", "the turn on session file 's.json'");
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(lock.error(), "Cannot lock the turn on session file 's.json': " + lock_file.string() + ": " +
                                c.system_text);
    EXPECT_FALSE(lock.still_current().ok());
  }
  TempDir dir;
  fs::create_directories(dir.path() / "target");
  fs::create_symlink("target/.locks", dir.path() / ".locks");  // a lock file never follows a link
  EXPECT_FALSE(PathLock(dir.path() / ".locks", "s.json").held());
  EXPECT_FALSE(fs::exists(dir.path() / "target" / ".locks"));
}

// The lock file removed, or replaced by a rename, while held: the holder learns it before it
// writes, and a taker that waited on the old file takes the lock again on the file there now.
TEST(PathLock, ALockFileRemovedOrReplacedWhileHeldIsNoLongerCurrent) {
  const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
      {"removed", [](const fs::path& f) { fs::remove(f); }},
      {"replaced", [](const fs::path& f) {
         std::ofstream(f.string() + ".new").close();
         fs::rename(f.string() + ".new", f);
       }},
  };
  for (const auto& [label, change] : cases) {
    SCOPED_TRACE(label);
    TempDir dir;
    const fs::path lock_file = dir.path() / ".locks";
    std::optional<PathLock> holder;
    holder.emplace(lock_file, "s.json", "the turn on session file 's.json'");
    ASSERT_TRUE(holder->still_current().ok());
    // Another work opens the lock file as it is now and waits for the holder.
    std::promise<bool> current;
    std::promise<void> let_go;
    std::thread waiter([&] {
      PathLock lock(lock_file, "s.json");
      current.set_value(lock.held() && lock.still_current().ok() && !name_free(lock_file, "s.json"));
      let_go.get_future().wait();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it reach the old file
    change(lock_file);
    Status s = holder->still_current();
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "The turn on session file 's.json' is no longer held: its lock file " + lock_file.string() +
                             " was removed or replaced since it was taken");
    holder.reset();
    std::future<bool> taken = current.get_future();
    const bool ended = taken.wait_for(kHangBound) == std::future_status::ready;
    let_go.set_value();
    waiter.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(taken.get());  // it holds the file the path names now
    EXPECT_TRUE(name_free(lock_file, "s.json"));
  }
}

// The process's descriptors open on `file` (a removed file shows as "<path> (deleted)").
size_t descriptors_on(const fs::path& file) {
  size_t count = 0;
  for (const fs::directory_entry& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(fd.path(), error) == file) ++count;
  }
  return count;
}

// A lock file is open only while a lock on it is held: one descriptor for the byte however many
// works nest on it, none once it is let go (so a file system below a workspace can be unmounted
// once no turn or drive holds a lock there), and none in a child forked while it is held.
TEST(PathLock, ALockFileIsOpenOnlyWhileALockOnItIsHeld) {
  TempDir dir;
  const fs::path lock_file = dir.path() / ".locks";
  for (int take = 0; take < 3; ++take) {
    LockOwnerScope work(current_lock_owner());
    PathLock lock(lock_file, "s.json");
    ASSERT_TRUE(lock.held());
    {
      PathLock again(lock_file, "s.json");  // nested
      PathLock other(lock_file, "t.json");  // another byte of the same file
      ASSERT_TRUE(again.held() && other.held());
      EXPECT_EQ(descriptors_on(lock_file), 2u);
    }
    EXPECT_EQ(descriptors_on(lock_file), 1u);
    EXPECT_EQ(exit_code_in_child([&] { return descriptors_on(lock_file) == 0 ? 0 : 1; }), 0);
  }
  EXPECT_EQ(descriptors_on(lock_file), 0u);
  EXPECT_TRUE(name_free(lock_file, "s.json"));

  for (const char* label : {"replaced", "removed"}) {
    SCOPED_TRACE(label);
    if (std::string_view(label) == "replaced") {
      std::ofstream(lock_file.string() + ".new").close();
      fs::rename(lock_file.string() + ".new", lock_file);
    } else {
      fs::remove(lock_file);
    }
    {
      PathLock lock(lock_file, "s.json");
      ASSERT_TRUE(lock.held());
      EXPECT_TRUE(lock.still_current().ok());
      EXPECT_FALSE(name_free(lock_file, "s.json"));  // the file there now holds the byte
    }
    EXPECT_EQ(descriptors_on(lock_file), 0u);
    EXPECT_TRUE(name_free(lock_file, "s.json"));
  }
}

// A process that took a lock before (a warm one) and a fresh one take a lock file put in place of
// one that another process still holds alike: at once, on the new file, never waiting for the
// holder of the file that was replaced.
TEST(PathLock, AReplacedLockFilesHolderDoesNotHoldBackATakeOfTheNewFile) {
  TempDir dir;
  const fs::path lock_file = dir.path() / ".locks";
  { PathLock warm(lock_file, "s.json"); }
  int held[2], go[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    PathLock lock(lock_file, "s.json");
    char byte = lock.held() ? 'h' : 'n';
    ::_exit(::write(held[1], &byte, 1) == 1 && ::read(go[0], &byte, 1) == 1 ? 0 : 2);
  }
  char state = 0;
  ASSERT_TRUE(read_within_bound(held[0], state));
  ASSERT_EQ(state, 'h');
  std::ofstream(lock_file.string() + ".new").close();
  fs::rename(lock_file.string() + ".new", lock_file);
  Attempt take = attempt(take_and_leave(lock_file, "s.json"), nullptr);
  const bool ended = take.ended();
  ASSERT_EQ(::write(go[1], "x", 1), 1);  // lets a waiting taker through, so that its thread ends
  EXPECT_TRUE(ended) << "the take waited for the holder of the replaced file";
  EXPECT_TRUE(take.result.get().first);
  EXPECT_EQ(wait_for_child(holder), 0);
  for (int fd : {held[0], held[1], go[0], go[1]}) ::close(fd);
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
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "ends");
    TempDir dir;
    const fs::path lock_file = dir.path() / ".locks";
    int locked[2], go[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::optional<PathLock> lock;
      lock.emplace(lock_file, "s.json");
      char byte = lock->held() ? 'y' : 'n';
      if (::write(locked[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(2);
      lock.reset();
      ::_exit(0);
    }
    char byte = 0;
    ASSERT_TRUE(read_within_bound(locked[0], byte));
    EXPECT_EQ(byte, 'y');
    EXPECT_FALSE(name_free(lock_file, "s.json"));
    if (killed) {
      ::kill(child, SIGKILL);
    } else {
      ASSERT_EQ(::write(go[1], "x", 1), 1);
    }
    EXPECT_EQ(wait_for_child(child), killed ? 128 + SIGKILL : 0);
    EXPECT_TRUE(name_free(lock_file, "s.json"));
    for (int fd : {locked[0], locked[1], go[0], go[1]}) ::close(fd);
  }
}

// A child forked while the lock is held keeps nothing of it: the lock object it inherited is neither
// held nor current there, nor lets the parent's hold go when it ends, and the parent's release
// frees the lock while the child still lives.
TEST(PathLock, AForkedChildNeitherKeepsNorReleasesItsParentsLock) {
  TempDir dir;
  const fs::path lock_file = dir.path() / ".locks";
  int dropped[2], go[2];
  ASSERT_EQ(::pipe(dropped), 0);
  ASSERT_EQ(::pipe(go), 0);
  std::optional<PathLock> lock;
  lock.emplace(lock_file, "s.json");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const char not_current = lock->still_current().ok() || lock->held() ? 'n' : 'y';
    lock.reset();
    char byte;
    ::_exit(::write(dropped[1], &not_current, 1) == 1 && ::read(go[0], &byte, 1) == 1 ? 0 : 2);
  }
  char not_current = 0;
  ASSERT_TRUE(read_within_bound(dropped[0], not_current));
  EXPECT_EQ(not_current, 'y');
  EXPECT_FALSE(name_free(lock_file, "s.json"));  // the child's copy let nothing go
  EXPECT_TRUE(lock->still_current().ok());
  lock.reset();
  EXPECT_TRUE(name_free(lock_file, "s.json"));  // and the child, still alive, keeps nothing
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  EXPECT_EQ(wait_for_child(child), 0);
  for (int fd : {dropped[0], dropped[1], go[0], go[1]}) ::close(fd);
}

// A holder forks a child (a host tool that forks without exec) and is then killed: the child
// keeps nothing, and another process takes the lock at once.
TEST(PathLock, AKilledHoldersForkedChildHoldsNothing) {
  TempDir dir;
  const fs::path lock_file = dir.path() / ".locks";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    PathLock lock(lock_file, "s.json");
    if (!lock.held()) ::_exit(2);
    if (::fork() == 0) {
      const pid_t self = ::getpid();
      if (::write(ready[1], &self, sizeof self) != sizeof self) ::_exit(2);
      ::sleep(static_cast<unsigned>(kHangBound.count()));  // outlives its parent; killed below
      ::_exit(0);
    }
    for (;;) ::pause();
  }
  pid_t grandchild = 0;
  ASSERT_TRUE(read_within_bound(ready[0], grandchild));
  EXPECT_FALSE(name_free(lock_file, "s.json"));
  ::kill(holder, SIGKILL);
  EXPECT_EQ(wait_for_child(holder), 128 + SIGKILL);
  EXPECT_EQ(::kill(grandchild, 0), 0);  // still alive
  EXPECT_EQ(exit_code_in_child([&] { return PathLock(lock_file, "s.json").held() ? 0 : 3; }), 0);
  ::kill(grandchild, SIGKILL);
  ::close(ready[0]);
  ::close(ready[1]);
}

// A child forked while another thread of the parent holds the lock takes it as another process
// does: at once where the kernel refuses locks (the parent's hold was within the process), once
// the parent lets go otherwise. It never waits for the copied-out thread.
TEST(PathLock, AChildForkedWhileAnotherThreadHoldsTakesTheLock) {
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "kernel locks refused" : "kernel locks");
    KernelLocksRefused mode(refused);
    TempDir dir;
    const fs::path lock_file = dir.path() / ".locks";
    std::promise<void> taken;
    std::promise<void> let_go;
    std::thread holder([&] {
      PathLock lock(lock_file, "s.json");
      taken.set_value();
      let_go.get_future().wait();
    });
    taken.get_future().wait();
    const pid_t child = ::fork();
    if (child == 0) ::_exit(PathLock(lock_file, "s.json").held() ? 0 : 3);
    let_go.set_value();
    holder.join();
    EXPECT_EQ(wait_for_child(child), 0);
  }
}

// Runs the current test alone in a new process (this program again) and gives its exit code;
// the test knows it is that process by TOVI_LOCK_TEST_ALONE.
int run_this_test_alone() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("TOVI_LOCK_TEST_ALONE", "1", 1);
    ::execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child < 0 ? -2 : wait_for_child(child);
}

// Records the warnings of the lock target.
class WarningSink final : public LogSink {
 public:
  bool enabled(LogLevel level, std::string_view target) const override {
    return level <= LogLevel::Warn && target == "tovi::path_lock";
  }
  void write(const LogEvent& event) override {
    for (const LogField& field : event.fields) {
      if (field.name == "folder") folders.emplace_back(std::get<std::string_view>(field.value.get()));
    }
  }
  std::vector<std::string> folders;
};

// Where the kernel refuses locks, the lock is the process's own (threads still wait for each
// other, the test above) and a warning says so once per lock file folder. Run in a process of its
// own, where the test installs the log sink.
TEST(PathLock, RefusedKernelLocksAreLoggedOncePerFolder) {
  if (::getenv("TOVI_LOCK_TEST_ALONE") == nullptr) {
    EXPECT_EQ(run_this_test_alone(), 0);
    return;
  }
  static WarningSink sink;
  ASSERT_TRUE(install_log_sink(&sink));
  TempDir dir;
  {
    KernelLocksRefused mode(true);
    PathLock a(dir.path() / "one" / ".locks", "a.json");
    PathLock b(dir.path() / "one" / ".locks", "b.json");
    EXPECT_TRUE(a.held() && b.held());
    EXPECT_TRUE(a.still_current().ok());
  }
  {
    KernelLocksRefused mode(true);
    EXPECT_TRUE(PathLock(dir.path() / "one" / ".locks", "a.json").held());
    EXPECT_TRUE(PathLock(dir.path() / "two" / ".locks", "a.json").held());
  }
  EXPECT_TRUE(PathLock(dir.path() / "three" / ".locks", "a.json").held());  // the kernel's: no warning
  EXPECT_EQ(sink.folders, (std::vector<std::string>{(dir.path() / "one").string(), (dir.path() / "two").string()}));
}

}  // namespace
}  // namespace tovi
