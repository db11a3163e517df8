// The file helper's writes: a write that makes no progress.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/file.h"

namespace tovi {
namespace {

// Stand-ins for ::write.
ssize_t write_nothing(int, const void*, size_t) { return 0; }
int short_calls = 0;
ssize_t write_one_byte_then_nothing(int, const void*, size_t) { return short_calls++ == 0 ? 1 : 0; }
ssize_t interrupted_then_all(int, const void*, size_t size) {
  if (short_calls++ == 0) {
    errno = EINTR;
    return -1;
  }
  return static_cast<ssize_t>(size);
}
ssize_t no_space(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}

TEST(WriteAll, AWriteThatMakesNoProgressFails) {
  struct Case {
    WriteFunction write_fn;
    const char* expected;  // "" for success
  };
  const Case cases[] = {
      {write_nothing, "failed to write whole buffer"},
      {write_one_byte_then_nothing, "failed to write whole buffer"},
      {interrupted_then_all, ""},
      {no_space, "No space left on device (os error 28)"},
  };
  for (const Case& c : cases) {
    short_calls = 0;
    Status written = write_all(-1, "some bytes", c.write_fn);
    EXPECT_EQ(written.ok() ? "" : written.error(), c.expected);
  }
  // Nothing to write calls nothing.
  EXPECT_TRUE(write_all(-1, "", write_nothing).ok());
}

}  // namespace
}  // namespace tovi
