#include "base/path_lock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <utility>

#include "base/byte_lock.h"
#include "base/file.h"
#include "base/fnv1a.h"
#include "base/lock_descriptors.h"
#include "base/lock_table.h"
#include "base/log.h"
#include "base/os_error.h"

namespace tovi {
namespace {

constexpr uint64_t kLow62 = (uint64_t{1} << 62) - 1;
constexpr std::string_view kLogTarget = "tovi::path_lock";

std::atomic<int64_t (*)(std::string_view)> offset_for_testing{nullptr};

// Opens the lock file for writing (a write lock needs it), making it and its folder when missing.
// A file made here gets its folder's read and write bits. Invalid, with errno set, on failure.
LockFd open_lock_file(const std::filesystem::path& lock_file) {
  constexpr int kFlags = O_RDWR | O_NOFOLLOW;
  bool made_folder = false;
  for (;;) {
    LockFd fd = LockFd::open(lock_file, kFlags);
    if (fd.valid() || errno != ENOENT) return fd;
    fd = LockFd::open(lock_file, kFlags | O_CREAT | O_EXCL);
    if (fd.valid()) {  // closed by its owner if what follows throws
      const std::filesystem::path folder = lock_file.has_parent_path() ? lock_file.parent_path() : ".";
      struct stat st;
      if (::stat(folder.c_str(), &st) == 0) (void)::fchmod(fd.get(), st.st_mode & 0666);
      return fd;
    }
    if (errno == EEXIST) continue;  // made by another taker meanwhile
    if (errno != ENOENT || made_folder || !lock_file.has_parent_path()) return fd;
    if (!create_dir_all(lock_file.parent_path()).ok()) {
      errno = ENOENT;
      return LockFd();
    }
    made_folder = true;
  }
}

// Called with the lock taken: a failure to log must not undo it, so it logs nothing instead.
void warn_once_unlocked_across_processes(const std::filesystem::path& lock_file, int error) try {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(lock_file, ec).lexically_normal().parent_path();
  if (ec) folder = lock_file.parent_path();
  if (!first_refusal_in_folder(folder.native())) return;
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

std::string refusal_text(std::string_view what, WaitVerdict why) {
  if (why == WaitVerdict::ForItsCaller) {
    return capitalized(std::string(what)) +
           " is held by the call this one was made from; a host callback cannot wait for it";
  }
  return capitalized(std::string(what)) + " is held by a call that waits for this one; waiting would never end";
}

}  // namespace

int64_t PathLock::name_offset(std::string_view name) {
  const uint64_t hash = fnv1a(name);
  return static_cast<int64_t>((hash ^ (hash >> 62)) & kLow62);
}

void PathLock::refuse_kernel_locks_for_testing(bool refuse) { refuse_byte_locks_for_testing(refuse); }

void PathLock::offset_names_for_testing(int64_t (*offset)(std::string_view name)) {
  offset_for_testing.store(offset, std::memory_order_relaxed);
}

PathLock::PathLock(const std::filesystem::path& lock_file, std::string_view name)
    : PathLock(lock_file, name, quoted(name)) {}

PathLock::PathLock(const std::filesystem::path& lock_file, std::string_view name, std::string_view what)
    : lock_file_(lock_file), name_(name), what_(what), owner_(current_lock_owner()) {
  if (owner_ == nullptr) owner_ = std::make_shared<const LockOwner>();
  int64_t (*offset)(std::string_view) = offset_for_testing.load(std::memory_order_relaxed);
  offset_ = offset != nullptr ? offset(name) : name_offset(name);
  generation_ = lock_fork_generation();
  for (;;) {
    LockFd fd = open_lock_file(lock_file_);
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
      const int error = errno;
      error_ = cannot_lock_text(error);
      return;
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;
    const LockName key{device_, inode_, name_, offset_};
    const ClaimResult claim = claim_lock_name(key, owner_);
    switch (claim.claim) {
      case Claim::Refused:
        error_ = refusal_text(what_, claim.refusal);
        return;
      case Claim::Nested:  // stands on its outer hold, which made sure of the file when it was taken
        held_ = true;
        return;
      case Claim::Shared:
        break;
      case Claim::TakeByte: {
        const int error = lock_byte(fd.get(), offset_) == 0 ? 0 : errno;
        if (!byte_taken(key, std::move(fd), error)) {
          error_ = cannot_lock_text(error);
          return;
        }
        if (error != 0) warn_once_unlocked_across_processes(lock_file_, error);
        break;
      }
    }
    held_ = true;
    if (names_its_file()) return;
    // The lock file was removed or replaced before the byte was had: take the file there now.
    let_go();
    held_ = false;
  }
}

std::string PathLock::cannot_lock_text(int error) const {
  return "Cannot lock " + what_ + ": " + lock_file_.string() + ": " + os_error_text(error);
}

void PathLock::let_go() {
  // The byte's descriptor, when this was its last name, is closed here, after the table's mutex.
  LockFd unused = release_lock_name(LockName{device_, inode_, name_, offset_});
}

// One look at the path: the file held is the one opened (device and inode, taken at the open), and
// a path that names it shows it linked there.
bool PathLock::names_its_file() const {
  struct stat at_path;
  if (::lstat(lock_file_.c_str(), &at_path) != 0) return false;
  return at_path.st_dev == device_ && at_path.st_ino == inode_;
}

bool PathLock::held() const { return held_ && generation_ == lock_fork_generation(); }

Status PathLock::still_current() const {
  if (!held_) return fail(error_);
  if (generation_ != lock_fork_generation()) {
    return fail(capitalized(what_) + " is not held: its lock was taken before this process was forked");
  }
  if (!names_its_file()) {
    return fail(capitalized(what_) + " is no longer held: its lock file " + lock_file_.string() +
                " was removed or replaced since it was taken");
  }
  return ok_status();
}

PathLock::~PathLock() {
  if (held()) let_go();
}

}  // namespace tovi
