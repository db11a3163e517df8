// Reading a store's file: what is there, what is missing, and how each failure is worded.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "core/memory/memory_file.h"
#include "core/memory/memory_test_files.h"
#include "test_support/temp_dir.h"

namespace tovi::core {
namespace {

namespace fs = std::filesystem;

// A listening-free Unix socket at `path`: it exists, but cannot be opened as a file.
void make_socket(const fs::path& path) {
  // A Unix-domain stream socket; bind alone creates the file entry, and no listen is needed.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path plus its terminating NUL must fit in sun_path, hence strictly less than the buffer
  // size.
  ASSERT_LT(path.native().size(), sizeof address.sun_path);
  // Copies size + 1 bytes so the terminating NUL goes along with the path.
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST(ReadMemoryFile, AnswersEachKindOfPath) {
  TempDir dir;
  const fs::path root = dir.path();
  write_bytes(root / "good.json", "{\"a\":1}");
  write_bytes(root / "bad.json", "\xFF");
  write_bytes(root / "plain", "x");
  fs::create_directories(root / "folder");
  // A link that points at itself, so any lookup through it fails with a too-many-levels error.
  fs::create_symlink(root / "loop", root / "loop");
  // Points at a name that is never created.
  fs::create_symlink(root / "nowhere", root / "dangling");
  make_socket(root / "s.sock");

  struct Case {
    const char* name;
    fs::path path;
    std::optional<std::string> text;  // when it reads
    std::string error;                // when it fails
  };
  // Absence of any kind reads as success with nullopt: a missing file, a missing folder, a
  // dangling link, or a plain file where a folder is expected. A read failure is prefixed "Failed
  // to read", an open failure uses the caller's verb "load", and a failed existence check comes
  // back as the bare system message.
  const Case cases[] = {
      {"there", root / "good.json", "{\"a\":1}", ""},
      {"missing", root / "none.json", std::nullopt, ""},
      {"missing folder", root / "no" / "none.json", std::nullopt, ""},
      {"dangling link", root / "dangling", std::nullopt, ""},
      {"file on the way", root / "plain" / "none.json", std::nullopt, ""},
      {"not UTF-8", root / "bad.json", std::nullopt, "Failed to read test memory: stream did not contain valid UTF-8"},
      {"a folder", root / "folder", std::nullopt, "Failed to read test memory: Is a directory (os error 21)"},
      {"cannot open", root / "s.sock", std::nullopt, "Failed to load test memory: No such device or address (os error 6)"},
      {"failed check", root / "loop", std::nullopt, "Too many levels of symbolic links (os error 40)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second and third arguments only shape the error wording, as the expected messages show.
    Result<std::optional<std::string>> read = read_memory_file(c.path, "test memory", "load");
    // An empty expected error marks a case that must succeed.
    if (!c.error.empty()) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), c.error);
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error();
    // Compares the optional as a whole, so a nullopt expectation also rejects an empty string.
    EXPECT_EQ(*read, c.text);
  }
}

}  // namespace
}  // namespace tovi::core
