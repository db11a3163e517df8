// The lock that guards what the work on this thread writes now, asked just before each such write
// and once more after the last.
//
// A turn holds its session's lock from start to end and writes the session file and the session's
// memory files under it, some of them after host callbacks (the model, a host memory store) that
// may take any time; a drive and an answer to an intervention hold their run's lock and write the
// run's state under it. A lock file removed or replaced meanwhile (a tidy-up) lets another work
// take the lock on the new file and write; a write made after that without a look would overwrite
// it. So the work makes its lock the guard of the thread's writes (`GuardedWritesScope`), and every
// write of what it guards asks `guarded_write_allowed()` just before it is made: a whole-file write
// asks once its bytes are in the temporary file, just before that file takes the target's place
// (`ReplaceCheck`, atomic_write.h). One look at the lock file's path (`PathLock::still_current`)
// per write, whichever store or file writes; a refused write leaves the target as it was.
//
// A look before a write cannot see a removal that comes after it: another work may take the new
// lock file and save between the look and the write, and that save is then overwritten. So a work
// answers only if its lock is still current after its last write (`GuardedWritesScope::kept`): the
// lock file it holds cannot be removed and another file made under the same inode number while it
// is open, so a path that still names it shows that no other work can have taken the lock in
// between. Otherwise the work ends with the lock's error, saying that its writes may not be kept.
//
// Threading: the guard is the calling thread's own. Scopes nest: an inner work on the same thread
// (a host callback's turn, on another session) guards its own writes and puts the outer guard back
// when it ends.
#pragma once

#include "base/path_lock.h"
#include "base/result.h"

namespace tovi {

class GuardedWritesScope {
 public:
  explicit GuardedWritesScope(const PathLock& lock);
  ~GuardedWritesScope();
  GuardedWritesScope(const GuardedWritesScope&) = delete;
  GuardedWritesScope& operator=(const GuardedWritesScope&) = delete;

  // Ok when no guarded write was allowed in the scope, or the lock is still current now; otherwise
  // the lock's error followed by "; the writes made under it may not be kept". Asked after the scope's last
  // write, before the work answers.
  Status kept() const;

 private:
  friend Status guarded_write_allowed();

  const PathLock& lock_;
  GuardedWritesScope* outer_;
  bool wrote_ = false;  // a guarded write was allowed in this scope
};

// Ok when no lock guards this thread's writes or the guarding lock is still current (one look);
// otherwise that lock's error, and the caller writes nothing.
Status guarded_write_allowed();

}  // namespace tovi
