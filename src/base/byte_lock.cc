/*
 * Locks and unlocks one byte of a file with open-file-description write locks; a test switch makes
 * every lock fail with ENOLCK, which `refused_by_file_system` counts as a file system without
 * locks.
 */
#include "base/byte_lock.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>

namespace tovi {
namespace {

std::atomic<bool> refused_for_testing{false};

struct flock byte_region(short type, int64_t offset) {
  struct flock region {};
  region.l_type = type;
  region.l_whence = SEEK_SET;
  region.l_start = offset;
  region.l_len = 1;
  return region;
}

}  // namespace

int lock_byte(int fd, int64_t offset) {
  if (refused_for_testing.load(std::memory_order_relaxed)) {
    errno = ENOLCK;
    return -1;
  }
  struct flock region = byte_region(F_WRLCK, offset);
  int rc;
  // F_OFD_SETLKW blocks until the byte is free; a wait cut short by a signal (EINTR) is retried
  // rather than reported.
  do rc = ::fcntl(fd, F_OFD_SETLKW, &region);
  while (rc != 0 && errno == EINTR);
  return rc;
}

void unlock_byte(int fd, int64_t offset) {
  struct flock region = byte_region(F_UNLCK, offset);
  (void)::fcntl(fd, F_OFD_SETLK, &region);
}

bool refused_by_file_system(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == ENOTSUP || error == EINVAL || error == ENOSYS;
}

void refuse_byte_locks_for_testing(bool refuse) { refused_for_testing.store(refuse, std::memory_order_relaxed); }

}  // namespace tovi
