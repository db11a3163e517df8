// Opening paths below a folder without ever leaving it.
//
// Every component of the path, every symbolic link met on the way and every ".." is resolved
// inside the folder: a path or link that would lead out of it (a link to an absolute path, or a
// ".." above the folder) fails with EXDEV, and the magic links of /proc are never followed. A
// link that stays inside the folder is followed. The kernel does the resolution where it can
// (openat2 with RESOLVE_BENEATH); where that call is missing or refused (ENOSYS, or EPERM,
// EOPNOTSUPP or EINVAL as a sandbox answers; base/refused_call.h), the same rules are applied by a
// walk that opens one component at a time without following links. Once the walk has opened what
// a refused openat2 did not, the process walks at once.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "base/unique_fd.h"

namespace tovi {

// The symbolic links one path may lead through, as the kernel allows in one lookup; the next one
// fails with ELOOP.
inline constexpr int kMaxFollowedLinks = 40;

// An opened descriptor, or the errno of the failure.
struct BeneathOpen {
  UniqueFd fd;
  int error = 0;
  bool ok() const { return error == 0; }
};

// Opens `relative` (components separated by "/"; "" and "." are the folder itself) below the
// folder `root_fd` with the given open flags and, when creating, mode.
BeneathOpen open_beneath(int root_fd, std::string_view relative, int flags, mode_t mode = 0);

// The same, always by the component walk (what `open_beneath` falls back to).
BeneathOpen open_beneath_by_walk(int root_fd, std::string_view relative, int flags, mode_t mode = 0);

// Opens the folder `relative` below `root_fd` as an O_PATH descriptor. With `create_missing`,
// each missing folder on the way is made (mode 0777 less the umask) inside the folder its parent
// resolved to, so nothing is ever made outside. `relative` holds plain names only (no "..").
BeneathOpen open_folder_beneath(int root_fd, std::string_view relative, bool create_missing);

}  // namespace tovi
