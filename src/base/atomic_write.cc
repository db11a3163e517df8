#include "base/atomic_write.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <utility>

#include "base/os_error.h"
#include "base/refused_call.h"
#include "base/temp_name.h"
#include "base/unique_fd.h"

namespace tovi {

namespace fs = std::filesystem;
namespace {

// How an unnamed temporary file is given its name; learnt on the first write.
enum LinkMethod : int {
  LinkUnknown,
  LinkByDescriptor,  // linkat(fd, "", AT_EMPTY_PATH): needs CAP_DAC_READ_SEARCH on older kernels
  LinkThroughProc,   // linkat("/proc/self/fd/N", AT_SYMLINK_FOLLOW)
  LinkNone,          // neither works here: named temporary files only
};

std::atomic<int> link_method{LinkUnknown};
std::atomic<int> temp_file_mode{static_cast<int>(TempFileMode::Automatic)};
std::atomic<TempFileWrittenHook> temp_file_written_hook{nullptr};

// Gives the unnamed file `fd` the name `link_name` inside `dir_fd`: 0 on success, else the
// errno; ENOTSUP when no way of linking works in this process.
int link_unnamed(int fd, int dir_fd, const char* link_name) {
  int method = link_method.load(std::memory_order_relaxed);
  if (static_cast<TempFileMode>(temp_file_mode.load(std::memory_order_relaxed)) == TempFileMode::ProcLink) {
    method = LinkThroughProc;
  }
  if (method == LinkNone) return ENOTSUP;
  if (method == LinkUnknown || method == LinkByDescriptor) {
    if (::linkat(fd, "", dir_fd, link_name, AT_EMPTY_PATH) == 0) {
      link_method.store(LinkByDescriptor, std::memory_order_relaxed);
      return 0;
    }
    // Without the capability the call fails with ENOENT, and a sandbox may refuse it: the way
    // through /proc is left. Anything else (ENOENT too, once this way has worked) is a real failure.
    const int error = errno;
    if (!call_refused(error) && (error != ENOENT || method == LinkByDescriptor)) return error;
  }
  char proc_path[48];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc_path, dir_fd, link_name, AT_SYMLINK_FOLLOW) == 0) {
    if (method != LinkThroughProc) link_method.store(LinkThroughProc, std::memory_order_relaxed);
    return 0;
  }
  // No /proc, or a sandbox that refuses linkat: from now on temporary files are named from the
  // start.
  const int error = errno;
  if (call_refused(error) || (error == ENOENT && ::access("/proc/self/fd", F_OK) != 0)) {
    link_method.store(LinkNone, std::memory_order_relaxed);
    return ENOTSUP;
  }
  return error;
}

// Renames `temp` over `target` inside `dir_fd`; on failure the temporary name is removed.
Status rename_over(int dir_fd, const std::string& temp, std::string_view target) {
  if (::renameat(dir_fd, temp.c_str(), dir_fd, std::string(target).c_str()) == 0) return ok_status();
  int saved = errno;
  ::unlinkat(dir_fd, temp.c_str(), 0);
  return Error{os_error_text(saved)};
}

// Closes the descriptor of a written temporary file before its rename (a delayed write error
// shows then) and removes the temporary name when that fails. With `keep_open` (the identity is
// learnt after the rename) a duplicate is closed instead, which reports the same, and `fd` stays
// open; when no duplicate can be made, `fd` itself is closed and `keep_open` becomes false.
Status close_written(UniqueFd& fd, int dir_fd, const std::string& temp, bool& keep_open) {
  int to_close = keep_open ? ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0) : -1;
  if (to_close < 0) {
    keep_open = false;
    to_close = fd.release();
  }
  if (::close(to_close) == 0) return ok_status();
  int saved = errno;
  ::unlinkat(dir_fd, temp.c_str(), 0);
  return Error{os_error_text(saved)};
}

using Pieces = std::span<const std::string_view>;

size_t total_size(Pieces pieces) {
  size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  return size;
}

// How a replacement of the target went.
struct Replaced {
  Status status;
  // The errno when the temporary file could not be made at all (a missing folder gives ENOENT),
  // else 0.
  int open_error = 0;
  // The identity of the file put in place, when asked for and learnt.
  std::optional<FileIdentity> identity;
  // The caller's check before the replace failed (`status` is its error).
  bool refused = false;
};

// The caller's check before the replace; a refusal is the replacement's result.
std::optional<Replaced> refused_by(ReplaceCheck check) {
  if (check == nullptr) return std::nullopt;
  Status allowed = check();
  if (allowed.ok()) return std::nullopt;
  Replaced replaced;
  replaced.status = std::move(allowed);
  replaced.refused = true;
  return replaced;
}

// A replacement that failed; with the errno of the temporary file's open when that failed.
Replaced failed(Status status, int open_error = 0) {
  Replaced replaced;
  replaced.status = std::move(status);
  replaced.open_error = open_error;
  return replaced;
}

Replaced failed_to_open(int open_error) { return failed(Error{os_error_text(open_error)}, open_error); }

// Renames the written temporary file over the target, closing it first (see close_written). With
// `learn_identity`, it then gives the identity of the file now in place, taken from the still open
// descriptor after the rename, whose change of the file's change time it so includes; nothing when
// it cannot be learnt, or when the file no longer has the `size` written (someone wrote to it).
Replaced close_and_rename(UniqueFd& fd, int dir_fd, const std::string& temp, std::string_view target, size_t size,
                          bool learn_identity) {
  bool keep_open = learn_identity;
  if (Status closed = close_written(fd, dir_fd, temp, keep_open); !closed.ok()) return failed(std::move(closed));
  if (Status renamed = rename_over(dir_fd, temp, target); !renamed.ok()) return failed(std::move(renamed));
  Replaced replaced;
  if (keep_open) {
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && st.st_size == static_cast<off_t>(size)) {
      replaced.identity = file_identity_of(st);
    }
  }
  return replaced;
}

// The document through an unnamed file in `folder` (relative to `dir_fd`); nothing, having done
// nothing, when unnamed files cannot be made or named here.
std::optional<Replaced> replace_through_unnamed_file(int dir_fd, const char* folder, std::string_view target,
                                                     Pieces bytes, bool learn_identity, ReplaceCheck check) {
  UniqueFd fd(::openat(dir_fd, folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    // EISDIR: a kernel without O_TMPFILE; EOPNOTSUPP: a file system without it; EPERM or ENOSYS:
    // a sandbox that refuses it (a named file is refused for the same real reasons).
    if (errno == EISDIR || call_refused(errno)) return std::nullopt;
    return failed_to_open(errno);
  }
  if (Status written = write_all(fd.get(), bytes); !written.ok()) return failed(std::move(written));
  // Still unnamed: refused, it goes with its descriptor.
  if (std::optional<Replaced> refused = refused_by(check)) return refused;
  for (;;) {
    std::string temp = new_temp_file_name(target);
    int error = link_unnamed(fd.get(), dir_fd, temp.c_str());
    if (error == EEXIST) continue;  // a dead process's leftover under the same name
    if (error == ENOTSUP) return std::nullopt;
    if (error != 0) return failed(Error{os_error_text(error)});
    return close_and_rename(fd, dir_fd, temp, target, total_size(bytes), learn_identity);
  }
}

// The document through a temporary file that is named from the start.
Replaced replace_through_named_file(int dir_fd, std::string_view target, Pieces bytes, bool learn_identity,
                                    ReplaceCheck check) {
  for (;;) {
    std::string temp = new_temp_file_name(target);
    UniqueFd fd(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return failed_to_open(errno);
    }
    if (Status written = write_all(fd.get(), bytes); !written.ok()) {
      fd.reset();
      ::unlinkat(dir_fd, temp.c_str(), 0);
      return failed(std::move(written));
    }
    if (TempFileWrittenHook hook = temp_file_written_hook.load(std::memory_order_relaxed)) hook();
    if (std::optional<Replaced> refused = refused_by(check)) {
      fd.reset();
      ::unlinkat(dir_fd, temp.c_str(), 0);
      return std::move(*refused);
    }
    return close_and_rename(fd, dir_fd, temp, target, total_size(bytes), learn_identity);
  }
}

// Replaces `target` (relative to `dir_fd`, its temporary file made in `folder`) in one step;
// with `learn_identity`, learning the identity of the file written; with `check`, asking it just
// before the replace.
Replaced replace_file(int dir_fd, const char* folder, std::string_view target, Pieces bytes,
                      bool learn_identity = false, ReplaceCheck check = nullptr) {
  // Where no unnamed file can be given a name, none is made.
  const auto mode = static_cast<TempFileMode>(temp_file_mode.load(std::memory_order_relaxed));
  if (mode == TempFileMode::ProcLink ||
      (mode == TempFileMode::Automatic && link_method.load(std::memory_order_relaxed) != LinkNone)) {
    if (std::optional<Replaced> done =
            replace_through_unnamed_file(dir_fd, folder, target, bytes, learn_identity, check)) {
      return std::move(*done);
    }
  }
  return replace_through_named_file(dir_fd, target, bytes, learn_identity, check);
}

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  const fs::path folder = path.parent_path();
  return replace_file(AT_FDCWD, folder.empty() ? "." : folder.c_str(), path.native(), Pieces(&bytes, 1)).status;
}

Status write_file_atomic_making_folder(const fs::path& path, std::string_view bytes, WriteStep& failed_step) {
  return write_file_atomic_making_folder(path, Pieces(&bytes, 1), failed_step);
}

Status write_file_atomic_making_folder(const fs::path& path, std::span<const std::string_view> pieces,
                                       WriteStep& failed_step, std::optional<FileIdentity>* written_identity,
                                       ReplaceCheck check) {
  failed_step = WriteStep::Write;
  const fs::path folder = path.parent_path();
  const char* folder_name = folder.empty() ? "." : folder.c_str();
  const bool learn_identity = written_identity != nullptr;
  Replaced replaced = replace_file(AT_FDCWD, folder_name, path.native(), pieces, learn_identity, check);
  if (!replaced.status.ok() && folder_in_the_way(replaced.open_error) && !folder.empty()) {
    if (Status made = create_dir_all(folder); !made.ok()) {
      failed_step = WriteStep::Folder;
      if (learn_identity) written_identity->reset();
      return made;
    }
    replaced = replace_file(AT_FDCWD, folder_name, path.native(), pieces, learn_identity, check);
  }
  if (replaced.refused) failed_step = WriteStep::Refused;
  if (learn_identity) *written_identity = replaced.identity;
  return std::move(replaced.status);
}

Status write_file_atomic_at(int dir_fd, std::string_view name, std::string_view bytes) {
  return replace_file(dir_fd, ".", name, Pieces(&bytes, 1)).status;
}

void set_temp_file_mode_for_testing(TempFileMode mode) {
  temp_file_mode.store(static_cast<int>(mode), std::memory_order_relaxed);
}

void set_temp_file_written_hook_for_testing(TempFileWrittenHook hook) {
  temp_file_written_hook.store(hook, std::memory_order_relaxed);
}

}  // namespace tovi
