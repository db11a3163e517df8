#include "base/path_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "base/debug_checks.h"
#include "base/file.h"
#include "base/fnv1a.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "base/os_error.h"

namespace tovi {
namespace {

constexpr uint64_t kLow62 = (uint64_t{1} << 62) - 1;
constexpr std::string_view kLogTarget = "tovi::path_lock";
// Lock files kept open, unlocked, between takes (the newest ones; one descriptor each).
constexpr size_t kMaxIdleFiles = 8;

// A name held in this process: by which work, on which thread, how many times over.
struct NameHold {
  LockOwnerRef owner;
  std::thread::id thread;
  size_t depth = 1;
};

// A byte of a lock file held (or being taken) in this process, for the names that map to it.
struct ByteHold {
  int fd = -1;         // the description the kernel's lock is on (the first taker's)
  bool taking = true;  // its first taker waits for the kernel; others wait for that
  bool kernel = false;  // false: the file system refused the lock; held within the process only
  size_t names = 1;    // names holding it
};

// A name of a lock file: device, inode, name. Looked up by a view of itself, so that letting a lock
// go allocates nothing.
struct NameKey {
  uint64_t device;
  uint64_t inode;
  std::string name;
};
using NameKeyView = std::tuple<uint64_t, uint64_t, std::string_view>;
struct NameKeyOrder {
  using is_transparent = void;
  static NameKeyView view(const NameKey& key) { return {key.device, key.inode, key.name}; }
  static const NameKeyView& view(const NameKeyView& key) { return key; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return view(a) < view(b);
  }
};
using ByteKey = std::tuple<uint64_t, uint64_t, int64_t>;  // device, inode, offset

// An open lock file that holds no byte, kept for the next take of a lock in it: its path as spelt,
// its descriptor and the file the descriptor is on.
struct IdleFile {
  std::string path;
  int fd;
  uint64_t device;
  uint64_t inode;
};

// Everything the process knows of its locks. After a fork the child leaves its copy as it is (a
// mutex or condition variable of threads that are gone cannot be used or destroyed) and starts a
// new one.
struct Registry {
  std::mutex mutex;  // guards the rest but `descriptors`; never waited for across a blocking call
  std::condition_variable changed;  // a name or byte was let go, or a byte's take ended
  std::map<NameKey, NameHold, NameKeyOrder> names;
  std::map<ByteKey, ByteHold> bytes;
  std::set<std::string> warned_folders;
  // Whether lock files may be kept open, by device: asked of the file system once per device (a
  // statfs is a round trip to the server on NFS, where every take opens the file).
  std::map<uint64_t, bool> keep_open_by_device;
  // Lock files recently let go, the newest last: a take of the same path, spelt the same way,
  // locks through the kept descriptor instead of opening the file again. What the path names now
  // still decides: every take looks at the path once it has the byte (`names_its_file`), and one
  // that finds another file there lets go, closes the kept descriptor and opens the path afresh.
  std::vector<IdleFile> idle;
  // Every descriptor a lock has open, from its open to its close, so that a child can close them.
  // Its mutex is taken after `mutex` when both are.
  std::mutex descriptors_mutex;
  std::set<int> descriptors;
};

Registry* forked_registry = nullptr;  // the registry of a forked child; set in the child only
std::atomic<uint64_t> fork_generation{0};
std::atomic<bool> kernel_locks_refused{false};
std::atomic<int64_t (*)(std::string_view)> offset_for_testing{nullptr};

Registry& registry();

// Fork handlers: the registry's mutexes are held across the fork, so that the child's copy is
// consistent; the child then closes every lock descriptor (never unlocking: the open file
// descriptions are the parent's too) and starts afresh.
void before_fork() {
  Registry& r = registry();
  r.mutex.lock();
  r.descriptors_mutex.lock();
}

void after_fork_in_parent() {
  Registry& r = registry();
  r.descriptors_mutex.unlock();
  r.mutex.unlock();
}

void after_fork_in_child() {
  Registry& r = registry();
  for (int fd : r.descriptors) ::close(fd);
  forked_registry = new Registry();  // the old one stays locked and unused
  fork_generation.fetch_add(1, std::memory_order_relaxed);
}

Registry& registry() {
  static NoDestructor<Registry> first;
  static const bool handlers = ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
  (void)handlers;
  return forked_registry != nullptr ? *forked_registry : *first;
}

void close_descriptor(Registry& r, int fd) {
  std::lock_guard<std::mutex> guard(r.descriptors_mutex);
  r.descriptors.erase(fd);
  ::close(fd);
}

int open_descriptor(Registry& r, const std::filesystem::path& path, int flags) {
  std::lock_guard<std::mutex> guard(r.descriptors_mutex);
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return fd;
  try {
    r.descriptors.insert(fd);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    throw;
  }
  return fd;
}

// Takes the kept descriptor of `path` out of the idle ones: false when none is kept.
bool take_idle_file(Registry& r, const std::filesystem::path& path, IdleFile& out) {
  std::lock_guard<std::mutex> guard(r.mutex);
  for (auto it = r.idle.begin(); it != r.idle.end(); ++it) {
    if (it->path == path.native()) {
      out = std::move(*it);
      r.idle.erase(it);
      if constexpr (kDebugChecks) {
        // A kept descriptor is always on the file it was opened on.
        struct stat st;
        if (::fstat(out.fd, &st) != 0 || static_cast<uint64_t>(st.st_dev) != out.device ||
            static_cast<uint64_t>(st.st_ino) != out.inode) {
          std::fprintf(stderr, "tovi: a kept lock file descriptor of %s is not on its file\n", out.path.c_str());
          std::abort();
        }
      }
      return true;
    }
  }
  return false;
}

// Keeps a descriptor of `path` that holds no byte for the next take there, in place of one kept
// for the path before (the newer is the likelier to be on the file the path names now); the
// oldest kept one is closed to make room. Called without `r.mutex`.
void keep_idle_file(Registry& r, const std::filesystem::path& path, int fd, uint64_t device, uint64_t inode) {
  int closing = -1;
  {
    std::lock_guard<std::mutex> guard(r.mutex);
    auto old = r.idle.begin();
    while (old != r.idle.end() && old->path != path.native()) ++old;
    if (old == r.idle.end() && r.idle.size() == kMaxIdleFiles) old = r.idle.begin();
    try {
      IdleFile kept{path.native(), fd, device, inode};
      if (old != r.idle.end()) {
        closing = old->fd;
        r.idle.erase(old);
      }
      r.idle.push_back(std::move(kept));  // within the capacity an erase left, or one allocation
    } catch (const std::bad_alloc&) {
      if (closing >= 0) close_descriptor(r, closing);
      closing = fd;
    }
  }
  if (closing >= 0) close_descriptor(r, closing);
}

// Whether a lock file on the file system of `fd` may be kept open after it is let go: only on local
// file systems, where a removed file that is still open leaves no name behind. On NFS (and SMB,
// FUSE and the like) it leaves a hidden name (".nfs...") that keeps its folder from being removed
// for as long as the file is open.
bool may_keep_open(int fd) {
  constexpr uint64_t kLocal[] = {
      0xEF53,      // ext2, ext3, ext4
      0x58465342,  // XFS
      0x9123683E,  // Btrfs
      0x01021994,  // tmpfs
      0x858458F6,  // ramfs
      0x794C7630,  // overlayfs
      0xF2F52010,  // F2FS
      0x2FC12FC1,  // ZFS
  };
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  const uint64_t type = static_cast<uint64_t>(fs.f_type) & 0xFFFFFFFFu;
  for (uint64_t local : kLocal) {
    if (type == local) return true;
  }
  return false;
}

bool may_keep_open_on_device(Registry& r, int fd, uint64_t device) {
  {
    std::lock_guard<std::mutex> guard(r.mutex);
    if (auto known = r.keep_open_by_device.find(device); known != r.keep_open_by_device.end()) return known->second;
  }
  const bool keep = may_keep_open(fd);
  std::lock_guard<std::mutex> guard(r.mutex);
  try {
    r.keep_open_by_device.emplace(device, keep);
  } catch (const std::bad_alloc&) {  // asked again next time
  }
  return keep;
}

// Opens the lock file for writing (a write lock needs it), making it and its folder when missing.
// A file made here gets its folder's read and write bits. Sets errno on failure.
int open_lock_file(Registry& r, const std::filesystem::path& lock_file) {
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
  bool made_folder = false;
  for (;;) {
    int fd = open_descriptor(r, lock_file, kFlags);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = open_descriptor(r, lock_file, kFlags | O_CREAT | O_EXCL);
    if (fd >= 0) {
      const std::filesystem::path folder = lock_file.has_parent_path() ? lock_file.parent_path() : ".";
      struct stat st;
      if (::stat(folder.c_str(), &st) == 0) (void)::fchmod(fd, st.st_mode & 0666);
      return fd;
    }
    if (errno == EEXIST) continue;  // made by another taker meanwhile
    if (errno != ENOENT || made_folder || !lock_file.has_parent_path()) return -1;
    Status made = create_dir_all(lock_file.parent_path());
    if (!made.ok()) {
      errno = ENOENT;
      return -1;
    }
    made_folder = true;
  }
}

// Waits for the kernel's lock on one byte; 0, or -1 with errno.
int lock_byte(int fd, int64_t offset) {
  if (kernel_locks_refused.load(std::memory_order_relaxed)) {
    errno = ENOLCK;
    return -1;
  }
  struct flock region {};
  region.l_type = F_WRLCK;
  region.l_whence = SEEK_SET;
  region.l_start = offset;
  region.l_len = 1;
  int rc;
  do rc = ::fcntl(fd, F_OFD_SETLKW, &region);
  while (rc != 0 && errno == EINTR);
  return rc;
}

void unlock_byte(int fd, int64_t offset) {
  struct flock region {};
  region.l_type = F_UNLCK;
  region.l_whence = SEEK_SET;
  region.l_start = offset;
  region.l_len = 1;
  (void)::fcntl(fd, F_OFD_SETLK, &region);
}

// The failures of a file system without kernel locks (or of a kernel without OFD locks).
bool refused_by_file_system(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == ENOTSUP || error == EINVAL || error == ENOSYS;
}

// Called with the lock taken: a failure to log must not undo it, so it logs nothing instead.
void warn_once_unlocked_across_processes(Registry& r, const std::filesystem::path& lock_file, int error) try {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(lock_file, ec).lexically_normal().parent_path();
  if (ec) folder = lock_file.parent_path();
  {
    std::lock_guard<std::mutex> guard(r.mutex);
    if (!r.warned_folders.insert(folder.native()).second) return;
  }
  log_event(LogLevel::Warn, kLogTarget,
            "The file system refuses kernel locks: locks there hold back the threads of this process only, "
            "not other processes",
            {{"folder", folder.native()}, {"error", os_error_text(error)}});
} catch (const std::exception&) {
}

std::string capitalized(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

}  // namespace

int64_t PathLock::name_offset(std::string_view name) {
  const uint64_t hash = fnv1a(name);
  return static_cast<int64_t>((hash ^ (hash >> 62)) & kLow62);
}

bool PathLock::keeps_lock_files_open_in(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool keeps = may_keep_open(fd);
  ::close(fd);
  return keeps;
}

void PathLock::refuse_kernel_locks_for_testing(bool refuse) {
  kernel_locks_refused.store(refuse, std::memory_order_relaxed);
}

void PathLock::offset_names_for_testing(int64_t (*offset)(std::string_view name)) {
  offset_for_testing.store(offset, std::memory_order_relaxed);
}

namespace {

// The name in quotes. Built by appends: g++ 12 at -O2 warns falsely (-Wrestrict) on the same
// text built with operator+.
std::string quoted(std::string_view name) {
  std::string text;
  text.reserve(name.size() + 2);
  text.push_back('\'');
  text.append(name);
  text.push_back('\'');
  return text;
}

}  // namespace

PathLock::PathLock(const std::filesystem::path& lock_file, std::string_view name)
    : PathLock(lock_file, name, quoted(name)) {}

PathLock::PathLock(const std::filesystem::path& lock_file, std::string_view name, std::string_view what)
    : lock_file_(lock_file), name_(name), what_(what), owner_(current_lock_owner()) {
  int64_t (*offset)(std::string_view) = offset_for_testing.load(std::memory_order_relaxed);
  offset_ = offset != nullptr ? offset(name) : name_offset(name);
  Registry& r = registry();
  generation_ = fork_generation.load(std::memory_order_relaxed);
  // A kept descriptor of the path serves until the path is found to name another file.
  bool may_use_kept = true;
  for (;;) {
    IdleFile file;
    if (may_use_kept && take_idle_file(r, lock_file_, file)) {
      may_keep_file_ = true;
    } else {
      file.fd = open_lock_file(r, lock_file_);
      struct stat st;
      if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
        const int error = errno;
        if (file.fd >= 0) close_descriptor(r, file.fd);
        error_ = "Cannot lock " + what_ + ": " + lock_file_.string() + ": " + os_error_text(error);
        return;
      }
      file.device = st.st_dev;
      file.inode = st.st_ino;
      may_keep_file_ = may_keep_open_on_device(r, file.fd, file.device);
    }
    Taken taken;
    try {
      taken = take(file.fd, file.device, file.inode);
    } catch (...) {  // an allocation failed before the descriptor was handed on or closed
      close_descriptor(r, file.fd);
      throw;
    }
    if (taken == Taken::Failed) return;
    held_ = true;
    // A nested use stands on its outer hold, which made sure of the file when it was taken.
    if (taken == Taken::Nested || names_its_file()) return;
    // The lock file was removed or replaced before the byte was had: take the file there now, and
    // close this one rather than keep it.
    may_keep_file_ = false;
    let_go();
    held_ = false;
    may_use_kept = false;
  }
}

PathLock::Taken PathLock::take(int fd, uint64_t device, uint64_t inode) {
  Registry& r = registry();
  device_ = device;
  inode_ = inode;
  const NameKeyView name_key{device, inode, name_};
  const ByteKey byte_key{device, inode, offset_};
  const std::thread::id thread = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(r.mutex);
  // The name, within the process.
  for (;;) {
    auto it = r.names.find(name_key);
    if (it == r.names.end()) break;
    NameHold& hold = it->second;
    if (owner_ != nullptr && hold.owner == owner_) {
      auto byte = r.bytes.find(byte_key);
      if (byte != r.bytes.end() && !byte->second.taking) {
        ++hold.depth;
        fd_ = byte->second.fd;
        lock.unlock();
        let_file_go(fd);
        return Taken::Nested;
      }
      r.changed.wait(lock);  // the work's own hold, still being taken on another thread
      continue;
    }
    if (hold.thread == thread || (owner_ != nullptr && asked_for_by(owner_.get(), hold.owner.get()))) {
      lock.unlock();
      error_ = capitalized(what_) + " is held by the call this one was made from; a host callback cannot wait for it";
      let_file_go(fd);
      return Taken::Failed;
    }
    r.changed.wait(lock);
  }
  const auto name = r.names.emplace(NameKey{device, inode, name_}, NameHold{owner_, thread, 1}).first;
  // The byte: shared with the process's other names on it, or taken from the kernel.
  for (;;) {
    auto it = r.bytes.find(byte_key);
    if (it == r.bytes.end()) break;
    if (!it->second.taking) {
      ++it->second.names;
      fd_ = it->second.fd;
      lock.unlock();
      let_file_go(fd);
      return Taken::Held;
    }
    r.changed.wait(lock);
  }
  try {
    r.bytes.emplace(byte_key, ByteHold{fd});
  } catch (...) {
    r.names.erase(name);
    r.changed.notify_all();
    throw;
  }
  lock.unlock();
  const int rc = lock_byte(fd, offset_);
  const int error = rc == 0 ? 0 : errno;
  lock.lock();
  ByteHold& byte = r.bytes.at(byte_key);
  if (rc == 0 || refused_by_file_system(error)) {
    byte.taking = false;
    byte.kernel = rc == 0;
    fd_ = fd;
    r.changed.notify_all();
    lock.unlock();
    if (rc != 0) warn_once_unlocked_across_processes(r, lock_file_, error);
    return Taken::Held;
  }
  r.bytes.erase(byte_key);
  r.names.erase(name);
  r.changed.notify_all();
  lock.unlock();
  error_ = "Cannot lock " + what_ + ": " + lock_file_.string() + ": " + os_error_text(error);
  close_descriptor(r, fd);
  return Taken::Failed;
}

void PathLock::let_go() {
  Registry& r = registry();
  int unused = -1;  // the byte's descriptor, when this was its last name
  {
    std::lock_guard<std::mutex> guard(r.mutex);
    auto name = r.names.find(NameKeyView{device_, inode_, name_});
    if (name == r.names.end() || --name->second.depth > 0) return;
    r.names.erase(name);
    auto byte = r.bytes.find(ByteKey{device_, inode_, offset_});
    if (--byte->second.names == 0) {
      unused = byte->second.fd;
      if (byte->second.kernel) unlock_byte(unused, offset_);
      r.bytes.erase(byte);
    }
    r.changed.notify_all();
  }
  if (unused >= 0) let_file_go(unused);
}

void PathLock::let_file_go(int fd) {
  Registry& r = registry();
  if (may_keep_file_) {
    keep_idle_file(r, lock_file_, fd, device_, inode_);
  } else {
    close_descriptor(r, fd);
  }
}

// One look at the path: the file held is the one opened (device and inode, taken at the open), and
// a path that names it shows it linked there.
bool PathLock::names_its_file() const {
  struct stat at_path;
  if (::lstat(lock_file_.c_str(), &at_path) != 0) return false;
  return at_path.st_dev == device_ && at_path.st_ino == inode_;
}

Status PathLock::still_current() const {
  if (!held_) return fail(error_);
  if (generation_ != fork_generation.load(std::memory_order_relaxed)) {
    return fail(capitalized(what_) + " is not held: its lock was taken before this process was forked");
  }
  if (!names_its_file()) {
    return fail(capitalized(what_) + " is no longer held: its lock file " + lock_file_.string() +
                " was removed or replaced since it was taken");
  }
  return ok_status();
}

PathLock::~PathLock() {
  if (!held_ || generation_ != fork_generation.load(std::memory_order_relaxed)) return;
  let_go();
}

}  // namespace tovi
