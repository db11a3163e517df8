// Whole-file reads, folders made on the way, and writes that make no progress.
#include "base/file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "base/atomic_write.h"
#include "base/os_error.h"
#include "test_support/temp_dir.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

// Each path goes to create_dir_all and then to std::filesystem::create_directories. Success on
// both sides must leave a folder; failure on both sides must give the same text, through
// os_error_text of the library's error code. The cases cover an existing folder, a link to one, a
// trailing slash, a path through a file, a link to itself and an empty path.
TEST(CreateDirAll, MakesWhatIsMissingAndFailsAsTheLibraryDoes) {
  TempDir dir;
  const fs::path root = dir.path();
  ASSERT_TRUE(write_file_atomic(root / "file", "x").ok());
  fs::create_directories(root / "there");
  fs::create_directory_symlink(root / "there", root / "link");
  fs::create_symlink(root / "loop", root / "loop");
  struct Case {
    fs::path path;
    bool makes;
  };
  const Case cases[] = {{root / "there", true},     {root / "link", true},         {root / "new", true},
                        {root / "a" / "b" / "c", true}, {root / "d/", true},       {root / "link" / "e", true},
                        {root / "file", false},     {root / "file" / "sub", false}, {root / "loop", false},
                        {root / "loop" / "x", false}, {fs::path(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.native());
    Status made = create_dir_all(c.path);
    // The standard library's answer for the same path, which a failure leaves as it was.
    std::error_code expected;
    fs::create_directories(c.path, expected);
    // Both sides must fail here; continue skips the folder check.
    if (!c.makes) {
      ASSERT_FALSE(made.ok());
      ASSERT_TRUE(expected);
      EXPECT_EQ(made.error(), os_error_text(expected.value()));
      continue;
    }
    // Both sides must succeed, and the path must then be a folder.
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_FALSE(expected) << expected.message();
    EXPECT_TRUE(fs::is_directory(c.path));
  }
}

// A folder goes with everything in it; links are removed, never followed; what it cannot remove
// (a folder too deep, anything that is not a folder at the path) stays, and it says so.
TEST(RemoveFolderTree, RemovesAFolderWithEverythingInItAndNothingElse) {
  TempDir dir;
  const fs::path root = dir.path();
  const fs::path outside = root / "outside";
  fs::create_directories(outside / "kept");
  ASSERT_TRUE(write_file_atomic(outside / "kept" / "file", "x").ok());
  // Makes a chain of "d" folders levels deep below top and returns the deepest one.
  auto deep = [](const fs::path& top, int levels) {
    fs::path path = top;
    for (int level = 0; level < levels; ++level) path /= "d";
    fs::create_directories(path);
    return path;
  };
  struct Case {
    std::string name;
    std::function<fs::path()> make;  // the path to remove
    bool removed;
    std::set<std::string> left;  // the names left at the path when it stays
  };
  // Sixty-four levels are removed whole; at sixty-five the call answers false and the top folder
  // stays with its "d" entry.
  const Case cases[] = {
      {"a tree of files, folders and links",
       [&] {
         const fs::path top = root / "tree";
         fs::create_directories(top / "tasks" / "a" / "b");
         EXPECT_TRUE(write_file_atomic(top / "workflow.json", "{}").ok());
         EXPECT_TRUE(write_file_atomic(top / "tasks" / "a" / "b" / "out.md", "x").ok());
         EXPECT_TRUE(write_file_atomic(top / ".workflow.json.tovi-tmp-x", "partial").ok());
         fs::create_directory_symlink(outside, top / "tasks" / "link");
         fs::create_symlink(outside / "kept" / "file", top / "file-link");
         fs::create_symlink(top / "missing", top / "dangling");
         return top;
       },
       true, {}},
      {"an empty folder", [&] { fs::create_directories(root / "empty"); return root / "empty"; }, true, {}},
      {"a folder nested 64 levels deep", [&] { deep(root / "deep", 64); return root / "deep"; }, true, {}},
      {"a folder nested 65 levels deep", [&] { deep(root / "deeper", 65); return root / "deeper"; }, false, {"d"}},
      {"nothing at the path", [&] { return root / "missing"; }, true, {}},
      {"a file", [&] { EXPECT_TRUE(write_file_atomic(root / "file", "x").ok()); return root / "file"; }, false, {}},
      {"a link to a folder", [&] { fs::create_directory_symlink(outside, root / "link"); return root / "link"; },
       false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.make();
    // symlink_status looks at the path itself, not at a link's target, so a link left at the path
    // counts as still there.
    EXPECT_EQ(remove_folder_tree(path), c.removed);
    std::error_code ec;
    EXPECT_EQ(fs::exists(fs::symlink_status(path, ec)), !c.removed);
    // Only a folder that stays has its remaining names compared.
    if (!c.removed && fs::is_directory(fs::symlink_status(path, ec))) {
      std::set<std::string> left;
      for (const auto& entry : fs::directory_iterator(path)) left.insert(entry.path().filename());
      EXPECT_EQ(left, c.left);
    }
    // Each case checks that the file outside is untouched, so no link inside a removed tree was
    // followed.
    EXPECT_EQ(read_file(outside / "kept" / "file").value(), "x");
  }
}

TEST(ReadFile, ReadsEveryFileWhole) {
  TempDir dir;
  // Sizes on either side of 65536, with 0 and 200000. A letter every 97 bytes makes a chunk placed
  // wrong change the text.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{200000}}) {
    SCOPED_TRACE(size);
    std::string bytes(size, 'x');
    for (size_t i = 0; i < size; i += 97) bytes[i] = static_cast<char>('a' + i % 26);
    const fs::path path = dir.path() / "f";
    ASSERT_TRUE(write_file_atomic(path, bytes).ok());
    EXPECT_EQ(*read_file(path), bytes);
    ReadStep step = ReadStep::Open;
    FileIdentity identity;
    EXPECT_EQ(*read_file(path, identity), bytes);
    // The identity read alongside the text carries the file's size in bytes.
    EXPECT_EQ(identity.size, static_cast<int64_t>(size));
    Result<std::optional<std::string>> there = read_file_if_there(path, step);
    ASSERT_TRUE(there.ok() && there->has_value());
    EXPECT_EQ(**there, bytes);
    // From a later position, the rest.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // After seeking to the middle, read_open_file returns only the rest, so it reads from the
    // descriptor's current position.
    ASSERT_EQ(::lseek(fd, static_cast<off_t>(size / 2), SEEK_SET), static_cast<off_t>(size / 2));
    EXPECT_EQ(*read_open_file(fd), bytes.substr(size / 2));
    ::close(fd);
  }
  // A file whose size says nothing of its content.
  Result<std::string> status = read_file("/proc/self/status");
  // The text must still hold "Pid:", so the read goes on to the end of the data rather than
  // stopping at the size the file reports.
  ASSERT_TRUE(status.ok());
  EXPECT_NE(status->find("Pid:"), std::string::npos);
}

// Stand-ins for ::write.
ssize_t write_nothing(int, const void*, size_t) { return 0; }
int short_calls = 0;
// One byte of progress followed by none must still fail.
ssize_t write_one_byte_then_nothing(int, const void*, size_t) { return short_calls++ == 0 ? 1 : 0; }
// EINTR on the first call must be retried, after which the rest is written in one call.
ssize_t interrupted_then_all(int, const void*, size_t size) {
  if (short_calls++ == 0) {
    errno = EINTR;
    return -1;
  }
  return static_cast<ssize_t>(size);
}
// Any other errno is reported with its OS text.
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
