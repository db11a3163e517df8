// Whole-document writes in one step: the bytes go to a temporary file in the target's folder,
// which is then renamed over the target, so a reader sees the old or the new content and a crash
// never leaves a torn file. New files get mode 0644 less the umask. Failures carry the OS error
// text ("No such file or directory (os error 2)").
//
// Where the file system allows it the temporary file has no name while it is written (O_TMPFILE)
// and gets one only just before the rename; elsewhere (NFS, for one, or where a sandbox refuses
// O_TMPFILE or linkat) it carries that name from the start. A process that finds no way to name an
// unnamed file (linkat refused, no /proc) makes named ones only from then on. The name is a temporary file's (base/temp_name.h), a shape no file of anyone else has.
// Either way a process killed at the wrong moment can leave such a file, which the sweep
// (base/stale_temp_files.h) removes later.
//
// Threading: any thread may write; two writes of one target at once leave one of the two documents
// whole.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/file.h"
#include "base/result.h"

namespace tovi {

// Writes the whole document at `path` in one step. The folder must exist.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Where a write that makes its own folder failed: making the folder, the write, or the caller's
// check just before the replace (`ReplaceCheck`).
enum class WriteStep { Folder, Write, Refused };

// Asked once the bytes are in the temporary file and just before it takes the target's place (the
// last moment a lock that guards the target can be looked at before the write is made): a failure
// drops the temporary file, leaves the target as it was, and is the write's result.
using ReplaceCheck = Status (*)();

// `write_file_atomic` for a target whose folder may be missing: the folder, with every missing
// folder above it, is made only when the write finds it missing, so a folder that is there
// costs nothing. On failure `failed_step` tells which step failed.
Status write_file_atomic_making_folder(const std::filesystem::path& path, std::string_view bytes,
                                       WriteStep& failed_step);

// The same for a document given as pieces, written in their order without being joined first:
// the file holds exactly the bytes of the joined pieces. With `written`, a successful write also
// gives the identity of the file it put in place, or nothing when it could not be learnt. It is
// taken from the written file after its rename into place (which moves its change time), so any
// later change by anyone shows as another identity. With `check`, the write asks it just before the
// replace (`WriteStep::Refused` when it fails).
Status write_file_atomic_making_folder(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                                       WriteStep& failed_step, std::optional<FileIdentity>* written = nullptr,
                                       ReplaceCheck check = nullptr);

// The same with the target named inside an open folder: `name` is one plain file name.
Status write_file_atomic_at(int dir_fd, std::string_view name, std::string_view bytes);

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

}  // namespace tovi
