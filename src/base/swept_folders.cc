#include "base/swept_folders.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <mutex>
#include <utility>

#include "base/no_destructor.h"
#include "base/unique_fd.h"

namespace tovi {
namespace {

using FolderKey = std::pair<uint64_t, uint64_t>;  // device, inode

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

FolderKey key_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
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
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (already_swept(folders, key_of(st), depth)) return;
  // The folder is walked through the descriptor opened now, and recorded under its identity.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return;
  (void)sweep_stale_temp_files_at(fd.get(), depth);
  std::lock_guard<std::mutex> lock(folders.mutex);
  remember(folders, key_of(st), depth);
  if (depth == SweepDepth::Folder) remember_path(folders, folder);
}

void note_folder_made(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  SweptFolders& folders = swept_folders();
  std::lock_guard<std::mutex> lock(folders.mutex);
  remember(folders, key_of(st), SweepDepth::Tree);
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
