// The kernel's lock on one byte of a file: an open-file-description write lock (F_OFD_SETLKW),
// held by the open file description (not the process or thread), released when it is unlocked or
// its last descriptor is closed, and by the kernel when the process ends, killed or not.
//
// Threading: any thread; the calls touch nothing but the descriptor.
#pragma once

#include <cstdint>

namespace tovi {

// Waits for the byte at `offset` of the file open as `fd`; 0, or -1 with errno.
int lock_byte(int fd, int64_t offset);

// Unlocks the byte at `offset`.
void unlock_byte(int fd, int64_t offset);

// Whether a failed `lock_byte` says that the file system has no kernel locks (ENOLCK, EOPNOTSUPP,
// ENOSYS, or EINVAL for the open-file-description command) rather than a real failure.
bool refused_by_file_system(int error);

// For tests only: every kernel lock is refused, as a file system without them refuses it.
void refuse_byte_locks_for_testing(bool refuse);

}  // namespace tovi
