// A lock whose taking runs out of memory at any allocation leaves nothing behind: no descriptor
// open, no name or byte held in the process. Every allocation of the test's thread is counted
// while armed, and the N-th one fails, for every N until a take completes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "base/path_lock.h"
#include "test_support/temp_dir.h"

namespace {

thread_local long t_allocations_left = -1;  // -1: not armed

void* allocate(std::size_t size) {
  if (t_allocations_left == 0) throw std::bad_alloc();
  if (t_allocations_left > 0) --t_allocations_left;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tovi {
namespace {

namespace fs = std::filesystem;

size_t open_descriptors() {
  size_t count = 0;
  for (const fs::directory_entry& fd : fs::directory_iterator("/proc/self/fd")) {
    (void)fd;
    ++count;
  }
  return count;
}

TEST(PathLock, ATakeThatRunsOutOfMemoryLeavesNothingOpenOrHeld) {
  TempDir dir;
  const size_t before = open_descriptors();
  bool completed = false;
  for (long fail_at = 0; !completed && fail_at < 10000; ++fail_at) {
    SCOPED_TRACE("allocation " + std::to_string(fail_at) + " fails");
    // A new folder each time: the lock file and its folder are made by the take.
    const fs::path lock_file = dir.path() / ("f" + std::to_string(fail_at)) / ".locks";
    t_allocations_left = fail_at;
    try {
      PathLock lock(lock_file, "s.json");
      t_allocations_left = -1;
      completed = true;
      EXPECT_TRUE(lock.held()) << lock.error();
    } catch (const std::bad_alloc&) {
      t_allocations_left = -1;
    }
    EXPECT_EQ(open_descriptors(), before);
    if (fs::exists(lock_file)) {
      // Nothing of the failed take holds the name back: taken again (on this thread) at once.
      PathLock again(lock_file, "s.json");
      EXPECT_TRUE(again.held()) << again.error();
    }
  }
  EXPECT_TRUE(completed);
}

}  // namespace
}  // namespace tovi
