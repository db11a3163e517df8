// Locks that the kernel holds for one piece of work on files: they order the threads of one
// process and separate processes alike, and a process that ends (killed included) releases what
// it held. (examples compiled in tests/base/path_lock_test.cc)
//
//   PathLock drive(runs_dir / run_id);                              // a whole folder
//   PathLock turn(sessions_dir / ".session-locks", "chat-1.json");  // one name in a lock file
//   if (!turn.held()) go_on_unlocked();
//
// A folder lock is `flock` on an open descriptor of the folder: no file is made. A name lock is an
// open-file-description lock (F_OFD_SETLKW) on one byte of a lock file, at an offset given by a
// 62-bit hash of the name (`name_offset`), so that different names do not wait for each other (two
// names that hash alike would share one lock: they wait, nothing worse). The lock file is made when
// missing (empty, mode 0666 less the umask, its folder too) and is never written.
//
// Both follow the file system, not a name fixed earlier: each lock opens its path as given when it
// is taken, so every spelling of one folder (relative, through a link, through a bind mount) meets
// the same lock, and a relative path after a change of the current folder names the folder it
// names then.
//
// Every lock opens a description of its own, so two threads of one process wait for each other as
// two processes do. A thread that already holds a lock and asks for it again (a nested use) has it
// at once, without a second hold: it never waits for itself. The descriptors are close-on-exec, and
// a lock is unlocked before its descriptor is closed, so a child forked meanwhile keeps nothing.
//
// Where the file system refuses kernel locks, the lock is still held within the process: its
// threads wait for each other through a lock of the process's own, keyed by the locked file's
// device and inode and the byte (other processes are then not held back). A lock that cannot be
// taken at all (the folder is missing or cannot be opened) is not held: `held()` says so, and the
// caller goes on as it would without one; its own file steps then meet whatever is wrong.
//
// Threading: a lock is released by its destruction, on the thread that took it; the locks of one
// thread end in the reverse order of their taking (they are scoped: not copied, not moved).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovi {

class PathLock {
 public:
  // Waits until no other holder has the folder, then holds it.
  explicit PathLock(const std::filesystem::path& folder);
  // Waits until no other holder has `name` in the lock file `lock_file`, then holds it.
  PathLock(const std::filesystem::path& lock_file, std::string_view name);
  // As above; `what` names what the lock stands for ("the turn on session file 'a.json'"), for
  // the error texts.
  PathLock(const std::filesystem::path& lock_file, std::string_view name, std::string_view what);
  ~PathLock();
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

  // Whether the lock is held, by this object or by an outer one of the same thread.
  bool held() const { return held_; }
  // Why the lock is not held: a clear text naming what it waited for; empty when held.
  const std::string& error() const { return error_; }
  // Whether the lock file at its path is still the one this lock holds (not removed or replaced
  // since it was taken): the holder asks before it writes what the lock protects.
  Status still_current() const;

  // The byte of the lock file that stands for `name`: FNV-1a (64 bits) of its bytes folded to 62
  // bits, the same in every process and build.
  static int64_t name_offset(std::string_view name);

  // For tests only: every kernel lock is refused, as a file system without them refuses it.
  static void refuse_kernel_locks_for_testing(bool refuse);

  struct ProcessLock;

 private:
  void take(int fd, int64_t offset);
  bool take_in_process(int fd, int64_t offset);
  void release_in_process();

  int fd_ = -1;           // the descriptor holding the lock; -1 when not held, or held by an outer one
  int64_t offset_ = -1;   // the byte locked; -1 for a whole folder
  bool held_ = false;
  PathLock* outer_ = nullptr;  // the thread's previous holder of a lock (a list of this thread's holds)
  uint64_t device_ = 0;  // the locked file's identity, looked up only when a nested use asks
  uint64_t inode_ = 0;
  bool identified_ = false;
  std::string error_;
  ProcessLock* process_lock_ = nullptr;  // the process's own lock, where the kernel refused one
};

}  // namespace tovi
