#include "base/lock_descriptors.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include "base/no_destructor.h"

namespace tovi {
namespace {

struct Descriptors {
  std::mutex mutex;  // held across a fork, so that the child sees each descriptor open or closed
  std::set<int> open;
};

std::atomic<uint64_t> fork_generation{0};

Descriptors& descriptors();

void before_fork() { descriptors().mutex.lock(); }

void after_fork_in_parent() { descriptors().mutex.unlock(); }

// The child has one thread, the forking one, which holds the mutex.
void after_fork_in_child() {
  Descriptors& d = descriptors();
  for (int fd : d.open) ::close(fd);
  d.open.clear();
  fork_generation.fetch_add(1, std::memory_order_relaxed);
  d.mutex.unlock();
}

Descriptors& descriptors() {
  static NoDestructor<Descriptors> all;
  static const bool handlers = ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
  (void)handlers;
  return *all;
}

}  // namespace

uint64_t lock_fork_generation() {
  (void)descriptors();  // the fork handlers are in place before any lock is taken
  return fork_generation.load(std::memory_order_relaxed);
}

LockFd::LockFd(LockFd&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), generation_(other.generation_) {}

LockFd& LockFd::operator=(LockFd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    generation_ = other.generation_;
  }
  return *this;
}

LockFd::~LockFd() { close(); }

LockFd LockFd::open(const std::filesystem::path& path, int flags) {
  Descriptors& d = descriptors();
  LockFd opened;
  std::lock_guard<std::mutex> guard(d.mutex);
  opened.generation_ = fork_generation.load(std::memory_order_relaxed);
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) return opened;
  try {
    d.open.insert(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  opened.fd_ = fd;
  return opened;
}

void LockFd::close() {
  if (fd_ < 0) return;
  const int fd = std::exchange(fd_, -1);
  if (generation_ != fork_generation.load(std::memory_order_relaxed)) return;  // a fork closed it
  Descriptors& d = descriptors();
  std::lock_guard<std::mutex> guard(d.mutex);
  d.open.erase(fd);
  ::close(fd);
}

}  // namespace tovi
