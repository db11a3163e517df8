// The descriptors of lock files, owned one by one, and what a fork does to them.
//
// Every descriptor a lock has open is a `LockFd`, from its open to its close, and the process knows
// them all: a child forked without exec closes every one of them at once (never unlocking: the open
// file descriptions, and the kernel's locks on them, are the parent's too), so that it keeps none
// of its parent's locks. The fork generation counts the forks this process came out of; a lock, or
// a descriptor, taken in an earlier generation belongs to the parent and is left alone.
//
// Threading: any thread. A fork waits at most for one descriptor's opening or closing on another
// thread. Descriptors are close-on-exec.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tovi {

// How many forks separate this process from the one that loaded the library (0 there).
uint64_t lock_fork_generation();

class LockFd {
 public:
  LockFd() = default;
  LockFd(LockFd&& other) noexcept;
  LockFd& operator=(LockFd&& other) noexcept;
  LockFd(const LockFd&) = delete;
  LockFd& operator=(const LockFd&) = delete;
  // Closes the descriptor, unless a fork closed it already (a descriptor of an earlier generation).
  ~LockFd();

  // Opens `path` with `flags` (`O_CLOEXEC` is added; mode 0666 before the umask when it is made).
  // Invalid, with errno set, when the open fails. Throws only std::bad_alloc, leaving nothing open.
  static LockFd open(const std::filesystem::path& path, int flags);

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  void close();

  int fd_ = -1;
  uint64_t generation_ = 0;
};

}  // namespace tovi
