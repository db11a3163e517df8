// Files as the library reads them: whole-file reads, what a file is (its identity), folders made on
// the way (and removed again), and writes that put every byte into a descriptor. Whole documents
// are written through base/atomic_write.h, line files appended to through base/append_record.h.
// Failures carry the OS error text ("No such file or directory (os error 2)").
//
// Threading: these keep no state; any thread may call them.
#pragma once

#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovi {

// One version of a file, as the file system tells it: the file itself (device and inode), its
// size, and the times of its last modification and of its last change (st_ctim), in nanoseconds.
// The change time moves with every write, truncation, time stamp change, link and rename, and no
// user can set it back (only the system clock can): a file edited in place, truncated and
// rewritten, or removed and made again (even under the same inode number), at the same size and
// with its old modification time put back, still shows another identity. What the clock cannot
// tell apart stays unseen: where the file system stamps changes with the kernel's coarse clock,
// two versions of one size made within one tick of it (a few milliseconds) can show one identity.
// Since Linux 6.13, ext4, XFS, Btrfs and tmpfs stamp a change made after someone looked at the
// file's times with a finer time; the library looks at each file whose copy it keeps right after
// writing it, so there a change made just after its write is told apart too.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

// The identity that a look at a file (stat, fstat) gave.
FileIdentity file_identity_of(const struct stat& st);

// The identity of whatever is at `path` now (links followed); nothing when nothing is there (a
// missing folder on the way included). Other failures of the check are errors.
Result<std::optional<FileIdentity>> file_identity(const std::filesystem::path& path);

// The whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);

// The same, also giving the identity of the file read, taken from the open file before reading
// it: a change made while it is read leaves the file with an identity other than this one.
Result<std::string> read_file(const std::filesystem::path& path, FileIdentity& identity);

// Where a whole-file read failed: opening the file, or reading it once open.
enum class ReadStep { Open, Read };

// Like read_file, but a file that is not there (a missing folder on the way included) gives
// nothing instead of an error, found by the open itself. On failure `failed_step` tells which
// step failed.
Result<std::optional<std::string>> read_file_if_there(const std::filesystem::path& path, ReadStep& failed_step);

// Everything from the descriptor's position to its end (the descriptor stays open).
Result<std::string> read_open_file(int fd);

// Whether a file (or folder) exists at the path; a failure of the check is an error.
Result<bool> path_exists(const std::filesystem::path& path);

// The call that puts bytes into a descriptor: ::write, or a stand-in in tests.
using WriteFunction = ssize_t (*)(int fd, const void* data, size_t size);

// Writes every byte, going on after short writes and interrupted calls. A call that writes
// nothing would never end the loop: it fails with "failed to write whole buffer".
Status write_all(int fd, std::string_view bytes, WriteFunction write_fn = ::write);

// Writes the pieces one after the other, as one text, with few gathering writes (writev).
Status write_all(int fd, std::span<const std::string_view> pieces);

// Creates the folder and every missing folder above it.
Status create_dir_all(const std::filesystem::path& path);

// `create_dir_all` for a folder that is usually new: one mkdir makes it, and only when that fails
// (a folder already there, a missing parent, anything in the way) does the whole way run, with its
// checks and failure texts. True when this call made the folder, which is then empty.
Result<bool> make_dir(const std::filesystem::path& path);

// Removes the folder at `path` with everything in it, as far as it goes: folders are entered through
// their descriptors and links are removed, never followed; a folder nested deeper than 64 levels
// below `path` is left, and so is anything the file system refuses to remove. True when the folder
// is gone (or was not there). Never throws and takes nothing from the C++ heap, so that a clean-up
// can call it while the heap is exhausted or an exception is under way.
bool remove_folder_tree(const std::filesystem::path& path) noexcept;

// Whether an open failed with `open_error` because a folder on the way is missing (or a file stands
// in its place): what making the folders (`create_dir_all`) sorts out, or reports.
inline bool folder_in_the_way(int open_error) { return open_error == ENOENT || open_error == ENOTDIR; }

// Joins path components the way the platform does (a separator only where needed).
inline std::filesystem::path join(const std::filesystem::path& base, std::string_view part) {
  return base / std::filesystem::path(part);
}

}  // namespace tovi
