#include "base/swept_folders.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/no_destructor.h"
#include "base/refused_call.h"
#include "base/unique_fd.h"

namespace tovi {
namespace {

// What tells folders apart: device and inode, and the birth time where the file system keeps
// one (0 where it keeps none), since a folder made after one was removed may get its inode number.
struct FolderKey {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t born_ns = 0;

  auto operator<=>(const FolderKey&) const = default;
};

constexpr size_t kMaxRemembered = 65536;

struct SweptFolders {
  std::mutex mutex;
  std::map<FolderKey, SweepDepth> swept;  // the deepest sweep of each folder
  std::set<std::string> paths;            // the paths, as spelt, of folders swept to a folder's depth
};

SweptFolders& swept_folders() {
  static NoDestructor<SweptFolders> folders;
  // The mutex is held across a fork, so that a child never inherits it locked by a thread that
  // does not exist there.
  static const bool fork_safe = [] {
    ::pthread_atfork([] { folders->mutex.lock(); }, [] { folders->mutex.unlock(); },
                     [] { folders->mutex.unlock(); });
    return true;
  }();
  (void)fork_safe;
  return *folders;
}

// Set once statx has been refused (a seccomp filter of an older container runtime answers EPERM):
// from then on folders are looked at with fstatat, which gives no birth time.
std::atomic<bool> statx_refused{false};

// The key of the folder at `path` (relative to `dir_fd`; with AT_EMPTY_PATH and "", the folder
// `dir_fd` itself), links followed, in one look; nothing when it cannot be looked at or is no
// folder.
std::optional<FolderKey> folder_key(int dir_fd, const char* path, int flags) {
  if (!statx_refused.load(std::memory_order_relaxed)) {
    struct statx stx {};
    if (::statx(dir_fd, path, flags, STATX_TYPE | STATX_INO | STATX_BTIME, &stx) == 0) {
      if (!S_ISDIR(stx.stx_mode)) return std::nullopt;
      FolderKey key{makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino, 0};
      if ((stx.stx_mask & STATX_BTIME) != 0) {
        key.born_ns = static_cast<int64_t>(stx.stx_btime.tv_sec) * 1'000'000'000 + stx.stx_btime.tv_nsec;
      }
      return key;
    }
    // Our flags and mask are valid, so these answers come from a sandbox or an older kernel,
    // whatever the path: no later statx would be served either.
    if (!call_refused(errno)) return std::nullopt;
    statx_refused.store(true, std::memory_order_relaxed);
  }
  // Device and inode, as where the file system keeps no birth time.
  struct stat st {};
  if (::fstatat(dir_fd, path, &st, flags) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), 0};
}

bool covers(SweepDepth done, SweepDepth asked) { return done == SweepDepth::Tree || asked == SweepDepth::Folder; }

bool already_swept(SweptFolders& folders, const FolderKey& key, SweepDepth depth) {
  std::lock_guard<std::mutex> lock(folders.mutex);
  auto found = folders.swept.find(key);
  return found != folders.swept.end() && covers(found->second, depth);
}

// Records a folder swept to `depth` (a deeper sweep already recorded stays). The sets are bounded,
// so that a process serving ever new sessions does not grow with them: forgetting only means a
// folder is walked once more. Called with the mutex held.
void remember(SweptFolders& folders, const FolderKey& key, SweepDepth depth) {
  if (folders.swept.size() >= kMaxRemembered) folders.swept.clear();
  SweepDepth& done = folders.swept.try_emplace(key, depth).first->second;
  if (depth == SweepDepth::Tree) done = depth;
}

// Records the path, as spelt, of a folder swept to at least a folder's depth, so that a later
// ask for a folder's sweep of it costs no system call (bounded as above). Called with the mutex held.
void remember_path(SweptFolders& folders, const std::filesystem::path& folder) {
  if (folders.paths.size() >= kMaxRemembered) folders.paths.clear();
  folders.paths.insert(folder.native());
}

}  // namespace

void sweep_stale_temp_files_once(const std::filesystem::path& folder, SweepDepth depth) {
  SweptFolders& folders = swept_folders();
  if (depth == SweepDepth::Folder) {
    std::lock_guard<std::mutex> lock(folders.mutex);
    if (folders.paths.contains(folder.native())) return;
  }
  const std::optional<FolderKey> seen = folder_key(AT_FDCWD, folder.c_str(), 0);
  if (!seen || already_swept(folders, *seen, depth)) return;
  // The folder is walked through the descriptor opened now, and recorded under its identity.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return;
  const std::optional<FolderKey> walked = folder_key(fd.get(), "", AT_EMPTY_PATH);
  if (!walked) return;
  (void)sweep_stale_temp_files_at(fd.get(), depth);
  std::lock_guard<std::mutex> lock(folders.mutex);
  remember(folders, *walked, depth);
  if (depth == SweepDepth::Folder) remember_path(folders, folder);
}

void note_folder_made(const std::filesystem::path& folder) {
  const std::optional<FolderKey> made = folder_key(AT_FDCWD, folder.c_str(), 0);
  if (!made) return;
  SweptFolders& folders = swept_folders();
  std::lock_guard<std::mutex> lock(folders.mutex);
  remember(folders, *made, SweepDepth::Tree);
  remember_path(folders, folder);
}

Result<bool> make_swept_dir(const std::filesystem::path& folder) {
  Result<bool> made = make_dir(folder);
  if (made.ok() && *made) note_folder_made(folder);
  return made;
}

void forget_swept_folders_for_testing() {
  SweptFolders& folders = swept_folders();
  std::lock_guard<std::mutex> lock(folders.mutex);
  folders.swept.clear();
  folders.paths.clear();
}

}  // namespace tovi
