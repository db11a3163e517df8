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
//   Result<WorkflowRunState> state = store.load_state(run_id);
//
// The lock is `PathLock` on the run folder: the kernel holds it (released when the process
// ends), every runtime opens the folder for itself, and no file is made. A run folder that does
// not exist is not locked; the operation's own reads then fail as they would. A drive waits here
// for any other drive of the run to end, task nodes and model calls included: a host callback
// made during a drive must not wait for another drive of the same run.
#pragma once

#include <string>
#include <string_view>

#include "base/path_lock.h"
#include "core/workflow/workflow_store.h"

namespace tovi::core {

class RunLock {
 public:
  // `run_id` must have passed `check_run_id`.
  RunLock(const WorkflowStore& store, std::string_view run_id) : lock_(store.runs_dir() / run_id) {}

  // Whether the lock is held; when it is not, `error()` says why (the operation then fails with it).
  bool held() const { return lock_.held(); }
  const std::string& error() const { return lock_.error(); }

 private:
  PathLock lock_;
};

}  // namespace tovi::core
