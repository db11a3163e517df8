// The folder of a run being started, from the moment the start makes it
// (`WorkflowStore::create_run_dir`) until the run's state is first saved.
//
// A start can end before that save in two ways: it returns an error (its lock refused, a write
// failed), or an exception passes through it (out of memory). Both take the one way out that this
// guard's destructor is: when the run's state.json is in place, the folder stays, since the run
// resumes from it; otherwise the folder holds nothing to resume and no one else made it, so it is
// removed with everything in it. The path the clean-up needs is worked out before the folder is
// made, and the clean-up neither throws nor takes anything from the C++ heap: a folder it cannot
// remove, or in which it cannot look for state.json, stays as a killed start would leave it.
//
// A start declares its run's lock before the guard, so that a folder removed by the guard goes
// while the lock is still held; the lock is let go after that. Once the first save succeeded, the
// start calls `keep()` and the guard does nothing more.
//
// Threading: the start's own, used on its thread.
#pragma once

#include <filesystem>

namespace tovi::core {

class NewRunFolder {
 public:
  NewRunFolder() = default;
  ~NewRunFolder();
  NewRunFolder(const NewRunFolder&) = delete;
  NewRunFolder& operator=(const NewRunFolder&) = delete;

  // The run's state was saved: the folder is the run's from now on, whatever follows.
  void keep() noexcept { made_ = false; }

 private:
  friend class WorkflowStore;

  std::filesystem::path dir_;  // the run folder
  bool made_ = false;          // the folder at dir_ was made by this start and is not kept yet
};

}  // namespace tovi::core
