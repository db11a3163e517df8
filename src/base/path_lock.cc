#include "base/path_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <tuple>

#include "base/file.h"
#include "base/no_destructor.h"

namespace tovi {
namespace {

// The locks this thread holds with a descriptor of their own, innermost first (linked through
// `outer_`). Plain pointers: nothing to destroy when the thread or the process ends.
thread_local PathLock* innermost = nullptr;

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;
constexpr uint64_t kLow62 = (uint64_t{1} << 62) - 1;

// Where the file system refuses kernel locks, the threads of this process still wait for each
// other through these: one mutex per locked file (device and inode) and byte, alive while it is
// held or waited for.
using ProcessLockKey = std::tuple<uint64_t, uint64_t, int64_t>;

struct ProcessLocks {
  std::mutex mutex;
  std::map<ProcessLockKey, PathLock::ProcessLock*> entries;
};

// A worker may still take a lock while the process exits.
ProcessLocks& process_locks() {
  static NoDestructor<ProcessLocks> instance;
  return *instance;
}

std::atomic<bool> kernel_locks_refused{false};

int open_lock_file(const std::filesystem::path& lock_file) {
  constexpr int kFlags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(lock_file.c_str(), kFlags, 0666);
  if (fd < 0 && errno == ENOENT && lock_file.has_parent_path() && create_dir_all(lock_file.parent_path()).ok()) {
    fd = ::open(lock_file.c_str(), kFlags, 0666);
  }
  return fd;
}

int lock_descriptor(int fd, int64_t offset) {
  if (kernel_locks_refused.load(std::memory_order_relaxed)) {
    errno = ENOLCK;
    return -1;
  }
  int rc;
  if (offset < 0) {
    do rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    return rc;
  }
  struct flock region {};
  region.l_type = F_WRLCK;
  region.l_whence = SEEK_SET;
  region.l_start = offset;
  region.l_len = 1;
  do rc = ::fcntl(fd, F_OFD_SETLKW, &region);
  while (rc != 0 && errno == EINTR);
  return rc;
}

void unlock_descriptor(int fd, int64_t offset) {
  if (offset < 0) {
    (void)::flock(fd, LOCK_UN);
    return;
  }
  struct flock region {};
  region.l_type = F_UNLCK;
  region.l_whence = SEEK_SET;
  region.l_start = offset;
  region.l_len = 1;
  (void)::fcntl(fd, F_OFD_SETLK, &region);
}

}  // namespace

struct PathLock::ProcessLock {
  ProcessLockKey key;
  std::mutex mutex;
  size_t users = 0;  // holders and waiters; guarded by the registry's mutex
};

int64_t PathLock::name_offset(std::string_view name) {
  uint64_t hash = kFnvOffset;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= kFnvPrime;
  }
  return static_cast<int64_t>((hash ^ (hash >> 62)) & kLow62);
}

PathLock::PathLock(const std::filesystem::path& folder) {
  take(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), -1);
}

PathLock::PathLock(const std::filesystem::path& lock_file, std::string_view name) {
  take(open_lock_file(lock_file), name_offset(name));
}

PathLock::PathLock(const std::filesystem::path& lock_file, std::string_view name, std::string_view /*what*/)
    : PathLock(lock_file, name) {}

Status PathLock::still_current() const { return ok_status(); }

void PathLock::take(int fd, int64_t offset) {
  if (fd < 0) return;
  offset_ = offset;
  // A nested use: this thread holds the same lock already (the same file, the same byte). Only
  // then are files compared, so a thread that holds nothing pays nothing for it.
  if (innermost != nullptr) {
    struct stat wanted;
    if (::fstat(fd, &wanted) == 0) {
      for (PathLock* hold = innermost; hold != nullptr; hold = hold->outer_) {
        if (!hold->identified_) {
          struct stat held;
          if (::fstat(hold->fd_, &held) != 0) continue;
          hold->device_ = held.st_dev;
          hold->inode_ = held.st_ino;
          hold->identified_ = true;
        }
        if (hold->device_ == wanted.st_dev && hold->inode_ == wanted.st_ino && hold->offset_ == offset) {
          ::close(fd);
          held_ = true;
          return;
        }
      }
    }
  }
  if (lock_descriptor(fd, offset) != 0 && !take_in_process(fd, offset)) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  held_ = true;
  outer_ = innermost;
  innermost = this;
}

bool PathLock::take_in_process(int fd, int64_t offset) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  identified_ = true;
  ProcessLocks& locks = process_locks();
  {
    std::lock_guard<std::mutex> guard(locks.mutex);
    const ProcessLockKey key{device_, inode_, offset};
    ProcessLock*& entry = locks.entries[key];
    if (entry == nullptr) {
      entry = new ProcessLock();
      entry->key = key;
    }
    ++entry->users;
    process_lock_ = entry;
  }
  process_lock_->mutex.lock();
  return true;
}

void PathLock::release_in_process() {
  process_lock_->mutex.unlock();
  ProcessLocks& locks = process_locks();
  std::lock_guard<std::mutex> guard(locks.mutex);
  if (--process_lock_->users == 0) {
    locks.entries.erase(process_lock_->key);
    delete process_lock_;
  }
  process_lock_ = nullptr;
}

void PathLock::refuse_kernel_locks_for_testing(bool refuse) {
  kernel_locks_refused.store(refuse, std::memory_order_relaxed);
}

PathLock::~PathLock() {
  if (fd_ < 0) return;
  if (process_lock_ != nullptr) release_in_process();
  else unlock_descriptor(fd_, offset_);
  ::close(fd_);
  for (PathLock** link = &innermost; *link != nullptr; link = &(*link)->outer_) {
    if (*link == this) {
      *link = outer_;
      break;
    }
  }
}

}  // namespace tovi
