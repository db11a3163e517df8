// The one file helper: whole-file reads, atomic whole-document writes, single-write appends.
// Failures carry the OS error text ("No such file or directory (os error 2)").
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovi {

namespace fs = std::filesystem;

// The whole file as bytes.
Result<std::string> read_file(const fs::path& path);

// Where a whole-file read failed: opening the file, or reading it once open.
enum class ReadStep { open, read };

// Like read_file; on failure `failed_step` tells which step failed.
Result<std::string> read_file(const fs::path& path, ReadStep& failed_step);

// Whether a file (or folder) exists at the path; a failure of the check is an error.
Result<bool> path_exists(const fs::path& path);

// The call that puts bytes into a descriptor: ::write, or a stand-in in tests.
using WriteFunction = ssize_t (*)(int fd, const void* data, size_t size);

// Writes every byte, going on after short writes and interrupted calls. A call that writes
// nothing would never end the loop: it fails with "failed to write whole buffer".
Status write_all(int fd, std::string_view bytes, WriteFunction write_fn = ::write);

// Writes the whole document: a temporary file in the same folder, then a rename over the
// target, so a crash never leaves a torn file. The folder must exist.
Status write_file_atomic(const fs::path& path, std::string_view bytes);

// Appends the bytes with a single write (the file is created when missing).
Status append_file(const fs::path& path, std::string_view bytes);

// Where an append failed: opening the file for appending, or writing the bytes once open.
enum class AppendStep { open, write };

// Like append_file; on failure `failed_step` tells which step failed.
Status append_file(const fs::path& path, std::string_view bytes, AppendStep& failed_step);

// Creates the folder and every missing folder above it.
Status create_dir_all(const fs::path& path);

// Joins path components the way the platform does (a separator only where needed).
inline fs::path join(const fs::path& base, std::string_view part) { return base / fs::path(part); }

}  // namespace tovi
