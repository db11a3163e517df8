// Locks that the kernel holds for one piece of work on a name: they order the works of one process
// and separate processes alike, and a process that ends (killed included) releases what it held.
// (examples compiled in tests/base/path_lock_test.cc)
//
//   LockOwnerScope work(current_lock_owner());
//   PathLock turn(sessions_dir / ".session-locks", "chat-1.json", "the turn on session file 'chat-1.json'");
//   if (!turn.held()) return fail(turn.error());
//   if (Status s = turn.still_current(); !s.ok()) return s;  // just before writing
//
// A lock is one name in a lock file: an open-file-description lock (byte_lock.h) on one byte of
// the file, at an offset given by a 62-bit hash of the name (`name_offset`). The lock file is made
// when missing (empty, with its folder's read and write bits, so a group-writable folder gives a
// group-writable lock file; its folder too when missing) and is never written. It is opened as its
// path is spelt each time the lock is taken, so every spelling of one folder (relative, through a
// link, through a bind mount) meets the same lock; a lock file that is a symbolic link is refused.
// The descriptor is closed when the lock is let go (when the process's last name on its byte is):
// a process holds no descriptor below a folder once it holds no lock there.
//
// Who waits for whom. Every lock is taken for the work current on the calling thread
// (`current_lock_owner`, lock_owner.h); a thread with no current work takes it as a work of its own
// that ends with the lock. Within the process a lock is keyed by the whole name and the lock file's
// device and inode (lock_table.h), and asked for again:
//   - by the work that holds it: held at once, nested, without a second hold;
//   - by any other work on the holder's own thread, or by a work that the holder asked for
//     (directly or through other works: a host callback serving it): not held, at once, with an
//     error ("... is held by the call this one was made from; a host callback cannot wait for
//     it"), since the holder waits for it and it would wait for the holder for ever;
//   - by a work that the holder waits for through a longer chain of this process's waits (works it
//     asked for that wait for a lock or a worker's queue held by another work, and so on:
//     wait_graph.h): not held, at once ("... is held by a call that waits for this one; waiting
//     would never end");
//   - by any other work: it waits until the holder lets go.
// The kernel's byte is held once per process: the first taker waits for other processes, and
// other names of this process on the same byte (two names whose offsets meet) share that hold
// without waiting for each other; the byte is unlocked when its last name is let go. Across
// processes such names cost only a wait.
//
// A lock file that cannot be opened for writing (access denied, a directory in its place, a link)
// or a kernel lock that fails gives a lock that is not held, with an error ("Cannot lock <what>:
// <path>: <system text>"): no work runs unlocked silently. Only where the file system refuses
// kernel locks (ENOLCK, EOPNOTSUPP, ENOSYS, or EINVAL for the open-file-description command) is
// the lock held within the process alone; a warning is logged once per lock file folder
// ("tovi::path_lock" target) that other processes are not held back there.
//
// A lock file removed or replaced (renamed over) while held. Having taken the byte, a taker looks
// at the path once (device and inode): when the path names another file or none, it lets go and
// takes the lock again on the file the path names now (making it when missing). A taker that comes
// after the removal therefore locks the new file and does not wait for a holder of the old one.
// The holder learns it at `still_current()`, which it calls just before each write of what the lock
// protects, and fails its work without writing. A removal, and another work's take of the new file
// and its write, can still fall between that call and the write it guards: so the holder calls it
// once more after its last write, and answers only if the path still names the file it holds
// (guarded_writes.h). While the holder keeps the file open, its inode number is not handed to a
// new file, so a path that names it was not removed and made again meanwhile.
//
// Fork: a child forked without exec keeps none of the process's locks. In the child every
// descriptor of the process's locks is closed (not unlocked: the parent still holds them;
// lock_descriptors.h) and the locks of the process start afresh, so the child waits for the parent
// like any other process and never for a thread that was copied out of existence. A lock object
// the child inherits (on the forking thread's stack) is not held there, does nothing when
// destroyed, and its `still_current()` fails. A fork waits at most for a lock file's opening or
// closing on another thread.
//
// Threading: a lock is taken and released (by its destruction) on one thread; it is neither copied
// nor moved. Locks of one work end in any order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/lock_owner.h"
#include "base/result.h"

namespace tovi {

class PathLock {
 public:
  // Waits until no other work has `name` in the lock file `lock_file`, then holds it, or is not
  // held at once with an error (above). `what` names what the lock stands for ("the turn on session
  // file 'a.json'") in the error texts; without it the name is quoted.
  PathLock(const std::filesystem::path& lock_file, std::string_view name);
  PathLock(const std::filesystem::path& lock_file, std::string_view name, std::string_view what);
  ~PathLock();
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

  // Whether the lock is held, by this object or by an outer one of the same work (never in a
  // process forked after it was taken).
  bool held() const;
  // Why the lock is not held: a clear text naming what it stands for; empty when held.
  const std::string& error() const { return error_; }
  // Ok while the lock file at the path is still the file held (not removed or replaced since it was
  // taken, and this is not a forked child); otherwise an error naming what the lock stands for.
  // The holder calls it just before it writes what the lock protects.
  Status still_current() const;

  // The byte of the lock file that stands for `name`: FNV-1a (64 bits) of its bytes folded to 62
  // bits, the same in every process and build.
  static int64_t name_offset(std::string_view name);

  // For tests only: every kernel lock is refused, as a file system without them refuses it.
  static void refuse_kernel_locks_for_testing(bool refuse);
  // For tests only: names get their byte from `offset` instead of `name_offset` (null restores it).
  static void offset_names_for_testing(int64_t (*offset)(std::string_view name));

 private:
  void let_go();
  std::string cannot_lock_text(int error) const;
  bool names_its_file() const;

  std::filesystem::path lock_file_;
  std::string name_;
  std::string what_;
  LockOwnerRef owner_;  // the work holding it (a work of its own for a thread with none)
  int64_t offset_ = -1;
  uint64_t device_ = 0;  // the lock file held
  uint64_t inode_ = 0;
  uint64_t generation_ = 0;  // the process's fork generation when taken
  bool held_ = false;
  std::string error_;
};

}  // namespace tovi
