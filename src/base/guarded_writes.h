// The lock that guards what the work on this thread writes now, asked just before each such write.
//
// A turn holds its session's lock from start to end and writes the session file and the session's
// memory files under it, some of them after host callbacks (the model, a host memory store) that
// may take any time. A lock file removed or replaced meanwhile lets another work take the lock on
// the new file and write; a write made after that without a look would overwrite it. So the turn
// makes its lock the guard of the thread's writes (`GuardedWritesScope`), and every write of what
// it guards asks `guarded_write_allowed()` just before it writes, with no host callback in between:
// the one rule, in one place, whichever store or file writes.
//
// Writes with no host callback between them share one look: a look that found the lock current
// stands for the thread's next guarded writes until a host callback begins on the thread
// (`note_host_callback`, which every call into the host makes) or the guard changes. The turn's
// writes after its last callback (the built-in memory stores', the session's) thus cost one look,
// and the window left is the time those writes take, with no host code in it.
//
// Threading: the guard is the calling thread's own. Scopes nest: an inner turn on the same thread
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

 private:
  const PathLock* outer_;
};

// Ok when no lock guards this thread's writes or the guarding lock is still current
// (`PathLock::still_current`, or a look since the last host callback found it so); otherwise that
// lock's error, and the caller writes nothing.
Status guarded_write_allowed();

// A host callback begins on this thread: the next guarded write looks at its lock again.
void note_host_callback();

}  // namespace tovi
