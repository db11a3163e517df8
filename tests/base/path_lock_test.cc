#include "base/path_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/file.h"
#include "test_support/temp_dir.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

TEST(PathLock, KeysNameTheFileWhateverTheSpelling) {
  TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink("real", dir.path() / "link");
  const std::string key = PathLock::key(dir.path() / "real" / "s.json");
  EXPECT_EQ(PathLock::key(dir.path() / "link" / "s.json"), key);
  EXPECT_EQ(PathLock::key(dir.path() / "real" / ".." / "real" / "." / "s.json"), key);
  EXPECT_NE(PathLock::key(dir.path() / "real" / "t.json"), key);
  // A folder that does not exist yet is taken as spelt, in absolute normal form.
  EXPECT_EQ(PathLock::key(dir.path() / "missing" / ".." / "missing" / "x"),
            (fs::canonical(dir.path()) / "missing" / "x").string());
}

TEST(PathLock, OneHolderPerFileAcrossThreads) {
  TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink("real", dir.path() / "link");
  std::atomic<bool> waiting{false};
  std::atomic<bool> released{false};
  std::atomic<bool> saw_release{false};
  std::thread other;
  {
    PathLock held(dir.path() / "real" / "s.json");
    // A nested holder on the same thread does not wait for itself.
    { PathLock again(dir.path() / "link" / "s.json"); }
    // Another file's lock is free meanwhile.
    std::thread([&] { PathLock free_one(dir.path() / "real" / "t.json"); }).join();
    other = std::thread([&] {
      waiting = true;
      PathLock mine(dir.path() / "link" / "s.json");
      saw_release = released.load();
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the other thread reach the lock
    released = true;
  }
  other.join();
  EXPECT_TRUE(saw_release);
}

}  // namespace
}  // namespace tovi
