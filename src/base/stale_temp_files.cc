#include "base/stale_temp_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "base/temp_name.h"
#include "base/unique_fd.h"

namespace tovi {
namespace {

std::atomic<uint64_t> swept_entries{0};

bool process_is_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// The process id in the temporary file name `name` when its token is `token` (this process's),
// else 0: for any other name, a name of another host or pid namespace and one of the older shape.
pid_t temp_file_owner(std::string_view name, std::string_view token) {
  const std::optional<TempFileWriter> writer = temp_file_writer(name);
  return writer && writer->token == token ? writer->pid : 0;
}

// The type of a folder entry, looked up (without following a link) where the listing does not
// tell it.
unsigned char entry_type(int dir_fd, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type;
  struct stat st {};
  if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  return S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
}

// Sweeps the open folder `dir_fd` (closed here) and, for a tree, every folder below it, entered
// through its descriptor without following links. Failures skip what they concern.
size_t sweep_folder(int dir_fd, SweepDepth depth, std::string_view token) {
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return 0;
  }
  const int fd = ::dirfd(dir);
  size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    swept_entries.fetch_add(1, std::memory_order_relaxed);
    const pid_t owner = temp_file_owner(name, token);
    if (owner != 0) {
      if (owner != temp_file_pid() && entry_type(fd, *entry) == DT_REG && process_is_gone(owner) &&
          ::unlinkat(fd, entry->d_name, 0) == 0) {
        ++removed;
      }
    } else if (depth == SweepDepth::Tree && entry_type(fd, *entry) == DT_DIR) {
      const int below = ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (below >= 0) removed += sweep_folder(below, depth, token);
    }
  }
  ::closedir(dir);
  return removed;
}

}  // namespace

size_t sweep_stale_temp_files(const std::filesystem::path& root, SweepDepth depth) {
  UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return 0;
  return sweep_stale_temp_files_at(folder.get(), depth);
}

size_t sweep_stale_temp_files_at(int folder_fd, SweepDepth depth) {
  const std::string token = temp_file_token();
  if (!temp_file_token_known(token)) return 0;  // no name can be proven this namespace's
  // A description of its own: the walk moves no position of the caller's descriptor.
  const int own = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return own < 0 ? 0 : sweep_folder(own, depth, token);
}

uint64_t directory_entries_swept_for_testing() { return swept_entries.load(std::memory_order_relaxed); }

}  // namespace tovi
