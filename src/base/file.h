// The one file helper: whole-file reads, atomic whole-document writes, single-write record appends.
// Failures carry the OS error text ("No such file or directory (os error 2)").
#pragma once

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

// Writes the whole document in one step: the bytes go to a temporary file in the same folder,
// which is then renamed over the target, so a reader sees the old or the new content and a crash
// never leaves a torn file. The folder must exist. New files get mode 0644 less the umask.
//
// Where the file system allows it the temporary file has no name while it is written and gets
// one only just before the rename; elsewhere (NFS, for one) it carries that name from the start.
// The name is ".<name>.tovi-tmp-<token>-<pid>-<n>": the target's name after a dot, the library's
// mark, the token of the writer's host and pid namespace (`temp_file_token`), the writer's
// process id there and a counter, a shape no file of anyone else has. Either way a process killed
// at the wrong moment can leave such a file, which `sweep_stale_temp_files` removes later.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Where a write that makes its own folder failed: making the folder, or the write.
enum class WriteStep { Folder, Write };

// `write_file_atomic` for a target whose folder may be missing: the folder, with every missing
// folder above it, is made only when the write finds it missing, so a folder that is there
// costs nothing. On failure `failed_step` tells which step failed.
Status write_file_atomic_making_folder(const std::filesystem::path& path, std::string_view bytes,
                                       WriteStep& failed_step);

// The same for a document given as pieces, written in their order without being joined first:
// the file holds exactly the bytes of the joined pieces. With `written`, a successful write also
// gives the identity of the file it put in place, or nothing when it could not be learnt. It is
// taken from the written file after its rename into place (which moves its change time), so any
// later change by anyone shows as another identity.
Status write_file_atomic_making_folder(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                                       WriteStep& failed_step, std::optional<FileIdentity>* written = nullptr);

// The same with the target named inside an open folder: `name` is one plain file name.
Status write_file_atomic_at(int dir_fd, std::string_view name, std::string_view bytes);

// How far a sweep goes: the folder's own entries, or every folder below it too.
enum class SweepDepth { Folder, Tree };

// Removes the temporary files that whole-file writes of processes no longer running have left in
// the folder (and, for a tree, in every folder below it): regular files named
// ".<name>.tovi-tmp-<token>-<pid>-<n>" whose token is this process's and whose process id names no
// running process. Only such a file is proven dead: a process id means something only in its own
// pid namespace, so files of other tokens (a writer in another container or on another host
// sharing the folder, whose process may well be running) are kept, and so are names of the older
// shape ".<name>.tovi-tmp-<pid>-<n>", which carry no token. A process whose token is unknown
// (see `temp_file_token`) removes nothing. Never follows a link and never touches any other name
// (".tmp-" names of older versions or anyone else's included) or a live process's file. Reads
// every entry of the folders it walks: callers sweep a folder once per process
// (`sweep_stale_temp_files_once`, in base/swept_folders.h). Returns how many were removed;
// failures are skipped.
size_t sweep_stale_temp_files(const std::filesystem::path& root, SweepDepth depth = SweepDepth::Tree);

// The same for an open folder (the descriptor stays open and its position is left alone).
size_t sweep_stale_temp_files_at(int folder_fd, SweepDepth depth);

// The token in this process's temporary file names: twelve hex digits derived from the boot's id
// (/proc/sys/kernel/random/boot_id, one per host and boot) and the identity of the process's pid
// namespace (/proc/self/ns/pid), so that two processes with the same token read each other's
// process ids alike. "000000000000" when either cannot be read: such names prove nothing.
std::string temp_file_token();

// Where an append failed: making the file's folder, opening the file for appending, or writing
// the bytes once open.
enum class AppendStep { Folder, Open, Write };

// Appends one record line (`line` ends with a line feed) to a line-per-record file with a single
// write. The file is created when missing, and its folder too (when the open finds it missing).
// The file's last byte is looked at on every append (one read): a file that does not end with a
// line feed (the tail of an append cut short, or an edit) gets one in the same write, so its tail
// cannot swallow this record.
Status append_record(const std::filesystem::path& path, std::string_view line, AppendStep& failed_step);

// Creates the folder and every missing folder above it.
Status create_dir_all(const std::filesystem::path& path);

// `create_dir_all` for a folder that is usually new: one mkdir makes it, and only when that fails
// (a folder already there, a missing parent, anything in the way) does the whole way run, with its
// checks and failure texts. True when this call made the folder, which is then empty.
Result<bool> make_dir(const std::filesystem::path& path);

// Joins path components the way the platform does (a separator only where needed).
inline std::filesystem::path join(const std::filesystem::path& base, std::string_view part) {
  return base / std::filesystem::path(part);
}

// For tests only: how whole-file writes make their temporary file.
enum class TempFileMode {
  Automatic,   // unnamed where possible (linked by descriptor, or through /proc), else named
  ProcLink,    // unnamed, always linked through /proc/self/fd
  Named,       // always a named file from the start
};
void set_temp_file_mode_for_testing(TempFileMode mode);

// For tests only: a call made by a whole-file write whose temporary file is named from the start,
// once the bytes are in it and before it is renamed (null: none).
using TempFileWrittenHook = void (*)();
void set_temp_file_written_hook_for_testing(TempFileWrittenHook hook);

// For tests only: how many folder entries the sweeps of this process have read so far.
uint64_t directory_entries_swept_for_testing();

}  // namespace tovi
