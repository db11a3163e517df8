// The lock of one run: the operations that read a run's state and write it back hold it from
// before their first read of the run's files to their end, so that they follow each other
// whichever runtime or process asks. A start holds it from the moment its new run folder exists
// (before the first file is written), a resume before it reads workflow.json and state.json, an
// answer to an intervention before it reads state.json: each reads what the one before it left.
// Inspecting and listing take no lock (every document is replaced whole, so they read the state
// before or after a save) and so never wait for a drive.
// (examples compiled in tests/core/workflow/run_lock_test.cc)
//
//   RunLock lock(store, run_id);  // the run id already checked
//   if (!lock.held()) return fail(lock.error());
//   Result<WorkflowRunState> state = store.load_state(run_id);
//
// The lock is a `PathLock` on the run id's name in the lock file `<runs_dir>/.run-locks` (hidden,
// empty, never written; made by the first lock with the runs folder's read and write bits, and the
// runs folder with it when missing), so it behaves as a session's lock does: the kernel holds it
// (released when the process ends, and on NFS too, where the lock file is opened for writing),
// every runtime opens the lock file for itself. A run without a folder has nothing to protect: no
// lock is taken and nothing is made for it (a resume or an answer then fails at its first read, as
// it would), and the operation may go on. It is taken for the
// work current on the thread (lock_owner.h): a drive waits here for any other drive of the run to
// end, task nodes and model calls included, and an operation asked for from a host callback made
// during a drive of the same run (a resume, an answer) is not held and fails at once with the
// error instead of waiting for ever. A lock file that cannot be opened for writing is not held
// either, with an error naming it; there is no silent run without the lock. Nothing that walks
// the runs folder takes the lock file for a run: it is a file, and runs are folders.
//
// Threading: as PathLock (taken and released on one thread).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <string_view>

#include "base/path_lock.h"
#include "core/workflow/workflow_store.h"

namespace tovi::core {

// The lock file's name in the runs folder.
inline constexpr std::string_view kRunLockFileName = ".run-locks";

// Whether the caller has just made the run's folder (a start), or the folder must be looked for.
enum class RunFolder { Look, JustMade };

class RunLock {
 public:
  // `run_id` must have passed `check_run_id`.
  RunLock(const WorkflowStore& store, std::string_view run_id, RunFolder folder = RunFolder::Look) {
    std::error_code error;
    if (folder == RunFolder::Look && !std::filesystem::is_directory(store.runs_dir() / run_id, error)) return;
    lock_.emplace(store.runs_dir() / kRunLockFileName, run_id, "the drive of run '" + std::string(run_id) + "'");
  }

  // Whether the operation may go on: the lock is held, or the run has no folder. When it may not,
  // `error()` says why (the operation then fails with it).
  bool held() const { return !lock_ || lock_->held(); }
  std::string error() const { return lock_ ? lock_->error() : std::string(); }
  // The lock taken, or null for a run without a folder.
  const PathLock* path_lock() const { return lock_ ? &*lock_ : nullptr; }

 private:
  std::optional<PathLock> lock_;
};

}  // namespace tovi::core
