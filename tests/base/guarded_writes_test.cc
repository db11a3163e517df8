#include "base/guarded_writes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "test_support/temp_dir.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

// Every guarded write looks at its lock: one allowed a moment ago says nothing of the next. And the
// scope vouches for its writes at the end only while the lock file is still in place.
TEST(GuardedWrites, EveryWriteLooksAndTheEndLooksAgain) {
  enum class Tidy { Nothing, Remove, Replace };
  struct Case {
    const char* label;
    bool wrote;  // a guarded write was allowed before the tidy-up
    Tidy tidy;
    bool next_write_allowed;
    bool kept;
  };
  const Case cases[] = {
      {"nothing tidied", true, Tidy::Nothing, true, true},
      {"lock file removed after a write", true, Tidy::Remove, false, false},
      {"lock file replaced after a write", true, Tidy::Replace, false, false},
      {"lock file removed before any write", false, Tidy::Remove, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path lock_file = dir.path() / ".locks";
    EXPECT_TRUE(guarded_write_allowed().ok());  // no guard
    std::optional<PathLock> lock;
    lock.emplace(lock_file, "s.json", "the turn on session file 's.json'");
    ASSERT_TRUE(lock->held());
    std::optional<GuardedWritesScope> guard;
    guard.emplace(*lock);
    if (c.wrote) {
      ASSERT_TRUE(guarded_write_allowed().ok());
    }
    if (c.tidy != Tidy::Nothing) fs::remove(lock_file);
    if (c.tidy == Tidy::Replace) std::ofstream(lock_file).close();
    if (!c.wrote) {
      // The end of a scope that wrote nothing vouches for nothing, whatever became of the lock.
      EXPECT_TRUE(guard->kept().ok());
    }
    Status next = guarded_write_allowed();
    EXPECT_EQ(next.ok(), c.next_write_allowed);
    if (!next.ok()) {
      EXPECT_NE(next.error().find("was removed or replaced"), std::string::npos) << next.error();
    }
    Status kept = guard->kept();
    EXPECT_EQ(kept.ok(), c.kept);
    if (!kept.ok()) {
      EXPECT_EQ(kept.error(), next.error() + "; the writes made under it may not be kept");
    }
    guard.reset();
    EXPECT_TRUE(guarded_write_allowed().ok());  // the guard is gone with its scope
  }
}

// An inner scope on the thread (a callback's turn on another session) guards its own writes and
// puts the outer guard back when it ends; each scope vouches only for its own writes.
TEST(GuardedWrites, AnInnerScopePutsTheOuterGuardBack) {
  TempDir dir;
  const fs::path outer_file = dir.path() / "outer" / ".locks";
  const fs::path inner_file = dir.path() / "inner" / ".locks";
  PathLock outer_lock(outer_file, "a.json");
  ASSERT_TRUE(outer_lock.held());
  GuardedWritesScope outer(outer_lock);
  {
    PathLock inner_lock(inner_file, "b.json");
    ASSERT_TRUE(inner_lock.held());
    GuardedWritesScope inner(inner_lock);
    fs::remove(outer_file);
    EXPECT_TRUE(guarded_write_allowed().ok());  // the inner lock guards now
    EXPECT_TRUE(inner.kept().ok());
  }
  EXPECT_FALSE(guarded_write_allowed().ok());  // the outer one again, whose file is gone
  EXPECT_TRUE(outer.kept().ok());              // no write of its own was allowed
}

}  // namespace
}  // namespace tovi
