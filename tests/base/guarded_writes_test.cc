#include "base/guarded_writes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "test_support/temp_dir.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

// Guarded writes share a look at their lock until a host callback begins on the thread or the
// guard changes: a lock file removed after the look is seen by the first write after either.
TEST(GuardedWrites, ALookStandsUntilAHostCallbackOrANewGuard) {
  enum class Between { Nothing, HostCallback, NewGuard, NoLookYet };
  struct Case {
    const char* label;
    Between between;
    bool allowed;
  };
  const Case cases[] = {
      {"no host callback since the look", Between::Nothing, true},
      {"a host callback since the look", Between::HostCallback, false},
      {"the guard made anew since the look", Between::NewGuard, false},
      {"no look since the guard was made", Between::NoLookYet, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path lock_file = dir.path() / ".locks";
    EXPECT_TRUE(guarded_write_allowed().ok());  // no guard
    std::optional<PathLock> lock;
    lock.emplace(lock_file, "s.json");
    ASSERT_TRUE(lock->held());
    std::optional<GuardedWritesScope> guard;
    guard.emplace(*lock);
    if (c.between != Between::NoLookYet) {
      ASSERT_TRUE(guarded_write_allowed().ok());
    }
    fs::remove(lock_file);
    if (c.between == Between::HostCallback) note_host_callback();
    if (c.between == Between::NewGuard) {
      guard.reset();
      guard.emplace(*lock);
    }
    Status allowed = guarded_write_allowed();
    EXPECT_EQ(allowed.ok(), c.allowed);
    if (!allowed.ok()) {
      EXPECT_NE(allowed.error().find("was removed or replaced"), std::string::npos) << allowed.error();
    }
    note_host_callback();
    EXPECT_FALSE(guarded_write_allowed().ok());  // every case looks again after a callback
    guard.reset();
    EXPECT_TRUE(guarded_write_allowed().ok());  // the guard is gone with its scope
  }
}

}  // namespace
}  // namespace tovi
