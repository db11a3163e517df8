// Telling a system call that is not served here at all from one that failed for what it was asked.
//
// A sandbox's seccomp filter answers a call it does not allow with an error of its choosing: the
// profiles of older container runtimes answer EPERM, newer ones ENOSYS. A kernel that predates a
// call answers ENOSYS (EINVAL for a flag it does not know), and a file system without a feature
// EOPNOTSUPP. The library's newer calls (statx, openat2, O_TMPFILE, linkat by descriptor) each have
// an older way that keeps the same promise, taken on such an answer.
//
// Threading: no state; any thread.
#pragma once

#include <errno.h>

namespace tovi {

// Whether a failure with `error` may say that the call is refused here rather than that it failed.
// EPERM and EINVAL are also real answers of some calls: a caller falls back on them only where the
// fallback gives the same real answer again.
inline bool call_refused(int error) {
  return error == EPERM || error == ENOSYS || error == EOPNOTSUPP || error == EINVAL;
}

}  // namespace tovi
