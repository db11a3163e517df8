#include "core/workflow/new_run_folder.h"

#include <errno.h>
#include <sys/stat.h>

#include "base/file.h"

namespace tovi::core {

NewRunFolder::~NewRunFolder() {
  if (!made_) return;
  struct stat st;
  // There, or not known to be missing: the folder may hold a run to resume. A path too long for
  // the system is the one the state's writes take too, so no state.json was written there.
  if (::lstat(state_.c_str(), &st) == 0 || (errno != ENOENT && errno != ENAMETOOLONG)) return;
  (void)remove_folder_tree(dir_);
}

}  // namespace tovi::core
