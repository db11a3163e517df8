#include "core/workflow/new_run_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/file.h"
#include "base/unique_fd.h"
#include "core/workflow/workflow_store.h"

namespace tovi::core {

NewRunFolder::~NewRunFolder() {
  if (!made_) return;
  // A folder gone, or one that cannot be looked into, is left as it is.
  UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return;
  struct stat st;
  // There, or not known to be missing: the folder may hold a run to resume.
  if (::fstatat(dir.get(), kRunStateFileName, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return;
  (void)remove_folder_tree(dir_);
}

}  // namespace tovi::core
