// One operation on a run (a start's drive, a resume, an answer to an intervention) as a work of its
// own holding the run's lock.
//
// The work is asked for by whatever the thread serves when the operation begins (a worker's
// request, itself sent by a host callback of some turn or drive), so that the run lock, held in
// this process by a work this one was asked for by (a drive whose task's model asks another runtime
// to resume or answer its own run), refuses at once instead of waiting for a drive that waits for
// it. A lock that cannot be taken ends the operation with the lock's error, before it reads or
// writes the run: the operation makes a `RunWork` before its first read of the run's files and
// returns `held()`'s error when there is one. While it lives, the run's documents written on its
// thread are guarded by the lock (guarded_writes.h): each write looks at the lock file first, and
// the operation answers only if `kept()` is ok after its last write.
#pragma once

#include <optional>
#include <string_view>

#include "base/guarded_writes.h"
#include "base/lock_owner.h"
#include "base/result.h"
#include "core/workflow/run_lock.h"
#include "core/workflow/workflow_store.h"

namespace tovi::core {

class RunWork {
 public:
  // `run_id` must have passed `check_run_id`.
  RunWork(const WorkflowStore& store, std::string_view run_id, RunFolder folder = RunFolder::Look)
      : work_(current_lock_owner()), lock_(store, run_id, folder) {
    if (const PathLock* lock = lock_.path_lock()) guard_.emplace(*lock);
  }

  // Ok while the lock is held (or the run has no folder to lock, and the operation's own reads
  // fail as they would); else the lock's error, which ends the operation.
  Status held() const {
    if (lock_.held()) return ok_status();
    return fail(lock_.error());
  }

  // Ok when the operation wrote nothing, or the run's lock file is still the one held after its
  // writes; otherwise the lock's error, saying its writes may not be kept. Asked before the
  // operation answers.
  Status kept() const { return guard_ ? guard_->kept() : ok_status(); }

 private:
  LockOwnerScope work_;  // made current before the lock is taken, and ended after it is let go
  RunLock lock_;
  // The thread's writes of the run's documents ask the lock just before each one.
  std::optional<GuardedWritesScope> guard_;
};

}  // namespace tovi::core
