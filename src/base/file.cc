#include "base/file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <functional>
#include <system_error>

#include "base/fnv1a.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

namespace tovi {

namespace fs = std::filesystem;
namespace {

Error errno_error() { return Error{os_error_text(errno)}; }

// A temporary file of a whole-file write is named ".<target>.tovi-tmp-<token>-<pid>-<n>" beside
// its target: the leading dot and the library's name mark it as the library's own, the token
// names the host and pid namespace whose process id follows.
constexpr std::string_view kTempMarker = ".tovi-tmp-";

// How many hex digits a token has; the token of a process that could not learn its host and pid
// namespace is all zeros, which no learnt token is.
constexpr size_t kTokenDigits = 12;
constexpr uint64_t kTokenMask = (uint64_t{1} << (4 * kTokenDigits)) - 1;
constexpr uint64_t kUnknownToken = 0;

// How an unnamed temporary file is given its name; learnt on the first write.
enum LinkMethod : int {
  LinkUnknown,
  LinkByDescriptor,  // linkat(fd, "", AT_EMPTY_PATH): needs CAP_DAC_READ_SEARCH on older kernels
  LinkThroughProc,   // linkat("/proc/self/fd/N", AT_SYMLINK_FOLLOW)
  LinkNone,          // neither works here: named temporary files only
};

std::atomic<int> link_method{LinkUnknown};
std::atomic<int> temp_file_mode{static_cast<int>(TempFileMode::Automatic)};
std::atomic<unsigned long> temp_counter{0};
std::atomic<TempFileWrittenHook> temp_file_written_hook{nullptr};
std::atomic<uint64_t> swept_entries{0};

// The process id and the token, learnt once (and again in a child made by fork, which may be in
// another pid namespace: a fork after unshare(CLONE_NEWPID)).
std::atomic<pid_t> cached_pid{0};
constexpr uint64_t kTokenNotLearnt = ~uint64_t{0};
std::atomic<uint64_t> cached_token{kTokenNotLearnt};

void forget_in_child() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] {
      cached_pid.store(0, std::memory_order_relaxed);
      cached_token.store(kTokenNotLearnt, std::memory_order_relaxed);
    });
    return true;
  }();
  (void)registered;
}

pid_t current_pid() {
  forget_in_child();
  pid_t pid = cached_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = ::getpid();
    cached_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// The first line of a small file, or nothing.
std::optional<std::string> first_line(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char buf[128];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(n));
  return std::string(text.substr(0, text.find('\n')));
}

// The token of this process: a hash of the boot's id (one per host and boot) and the identity of
// the pid namespace (one per container), or the unknown token when either cannot be read.
uint64_t learn_token() {
  std::optional<std::string> boot = first_line("/proc/sys/kernel/random/boot_id");
  char ns[128];
  ssize_t ns_size = ::readlink("/proc/self/ns/pid", ns, sizeof ns);
  if (!boot || boot->empty() || ns_size <= 0 || static_cast<size_t>(ns_size) == sizeof ns) return kUnknownToken;
  uint64_t hash = fnv1a(std::string_view(ns, static_cast<size_t>(ns_size)), fnv1a("\n", fnv1a(*boot)));
  hash = (hash ^ (hash >> 48)) & kTokenMask;
  return hash == kUnknownToken ? 1 : hash;
}

uint64_t current_token() {
  forget_in_child();
  uint64_t token = cached_token.load(std::memory_order_relaxed);
  if (token == kTokenNotLearnt) {
    token = learn_token();
    cached_token.store(token, std::memory_order_relaxed);
  }
  return token;
}

std::string token_text(uint64_t token) {
  char text[kTokenDigits + 1];
  std::snprintf(text, sizeof text, "%0*llx", static_cast<int>(kTokenDigits), static_cast<unsigned long long>(token));
  return std::string(text, kTokenDigits);
}

// `target` may be a path: the name is made beside its last part.
std::string temp_name(std::string_view target) {
  const size_t base = target.rfind('/') + 1;  // 0 when there is no folder part
  std::string name;
  name.reserve(target.size() + 56);
  name.append(target.substr(0, base));
  name += '.';
  name.append(target.substr(base));
  name += kTempMarker;
  name += token_text(current_token());
  name += '-';
  name += std::to_string(current_pid());
  name += '-';
  name += std::to_string(temp_counter.fetch_add(1, std::memory_order_relaxed));
  return name;
}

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
    // Without the capability the call fails with ENOENT; anything else is a real failure.
    if (errno != ENOENT || method == LinkByDescriptor) return errno;
  }
  char proc_path[48];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc_path, dir_fd, link_name, AT_SYMLINK_FOLLOW) == 0) {
    if (method == LinkUnknown) link_method.store(LinkThroughProc, std::memory_order_relaxed);
    return 0;
  }
  int error = errno;
  if (error == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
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

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                      static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// Renames the written temporary file over the target, closing it first (see close_written). With
// `identity`, it then gives the identity of the file now in place, taken from the still open
// descriptor after the rename, whose change of the file's change time it so includes; nothing when
// it cannot be learnt, or when the file no longer has the `size` written (someone wrote to it).
Status close_and_rename(UniqueFd& fd, int dir_fd, const std::string& temp, std::string_view target, size_t size,
                        std::optional<FileIdentity>* identity) {
  bool keep_open = identity != nullptr;
  if (Status closed = close_written(fd, dir_fd, temp, keep_open); !closed.ok()) return closed;
  if (Status renamed = rename_over(dir_fd, temp, target); !renamed.ok()) return renamed;
  if (keep_open) {
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && st.st_size == static_cast<off_t>(size)) *identity = identity_of(st);
  }
  return ok_status();
}

// Everything from the descriptor's position to its end; `st` (when known) sizes the buffer.
// `at_start`: the descriptor was just opened, so a regular file is read whole once it gave as
// many bytes as `st` counted (a look for more would only find bytes written since).
Result<std::string> read_rest(int fd, const struct stat* st, bool at_start = false) {
  std::string out;
  if (st != nullptr && st->st_size > 0) out.reserve(static_cast<size_t>(st->st_size));
  const size_t whole = at_start && st != nullptr && S_ISREG(st->st_mode) && st->st_size > 0
                           ? static_cast<size_t>(st->st_size)
                           : 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() == whole) break;
  }
  return out;
}

// The whole of a file just opened. With `identity`, the file's identity is taken from the same
// look at it, which must then succeed.
Result<std::string> read_opened_file(int fd, FileIdentity* identity = nullptr) {
  struct stat st {};
  const bool looked = ::fstat(fd, &st) == 0;
  if (identity != nullptr) {
    if (!looked) return errno_error();
    *identity = identity_of(st);
  }
  return read_rest(fd, looked ? &st : nullptr, true);
}

// Opens `path` to be read whole; when that fails, errno tells why.
UniqueFd open_to_read(const fs::path& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

// At most this many pieces go into one gathering write.
constexpr int kMaxBatch = IOV_MAX < 1024 ? IOV_MAX : 1024;

// The document through an unnamed file in `folder` (relative to `dir_fd`). Sets `unsupported`
// and does nothing when unnamed files cannot be made or named here. `open_error` is the errno
// when the temporary file could not be made at all.
Status replace_through_unnamed_file(int dir_fd, const char* folder, std::string_view target, Pieces bytes,
                                    bool& unsupported, int& open_error, std::optional<FileIdentity>* identity) {
  unsupported = false;
  UniqueFd fd(::openat(dir_fd, folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    // EISDIR: a kernel without O_TMPFILE; EOPNOTSUPP: a file system without it.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      unsupported = true;
      return ok_status();
    }
    open_error = errno;
    return errno_error();
  }
  if (Status written = write_all(fd.get(), bytes); !written.ok()) return written;
  for (;;) {
    std::string temp = temp_name(target);
    int error = link_unnamed(fd.get(), dir_fd, temp.c_str());
    if (error == EEXIST) continue;  // a dead process's leftover under the same name
    if (error == ENOTSUP) {
      unsupported = true;
      return ok_status();
    }
    if (error != 0) return Error{os_error_text(error)};
    return close_and_rename(fd, dir_fd, temp, target, total_size(bytes), identity);
  }
}

// The document through a temporary file that is named from the start.
Status replace_through_named_file(int dir_fd, std::string_view target, Pieces bytes, int& open_error,
                                  std::optional<FileIdentity>* identity) {
  for (;;) {
    std::string temp = temp_name(target);
    UniqueFd fd(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      open_error = errno;
      return errno_error();
    }
    if (Status written = write_all(fd.get(), bytes); !written.ok()) {
      fd.reset();
      ::unlinkat(dir_fd, temp.c_str(), 0);
      return written;
    }
    if (TempFileWrittenHook hook = temp_file_written_hook.load(std::memory_order_relaxed)) hook();
    return close_and_rename(fd, dir_fd, temp, target, total_size(bytes), identity);
  }
}

// Replaces `target` (relative to `dir_fd`) in one step. `open_error` is set to the errno when
// the temporary file could not be made in `folder` (a missing folder gives ENOENT), else 0.
// `identity`, when given, receives the identity of the file written.
Status replace_file(int dir_fd, const char* folder, std::string_view target, Pieces bytes, int& open_error,
                    std::optional<FileIdentity>* identity = nullptr) {
  open_error = 0;
  if (identity != nullptr) identity->reset();
  if (static_cast<TempFileMode>(temp_file_mode.load(std::memory_order_relaxed)) != TempFileMode::Named) {
    bool unsupported = false;
    Status done = replace_through_unnamed_file(dir_fd, folder, target, bytes, unsupported, open_error, identity);
    if (!unsupported) return done;
  }
  return replace_through_named_file(dir_fd, target, bytes, open_error, identity);
}

// Whether an open failed because a folder on the way is missing (or a file stands in its place):
// what making the folders sorts out, or reports.
bool folder_in_the_way(int open_error) { return open_error == ENOENT || open_error == ENOTDIR; }

// Opens the file for appending with `flags`, making its folder when the open finds it missing.
int open_for_append(const fs::path& path, int flags, AppendStep& failed_step, Status& folder_made) {
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd >= 0 || !folder_in_the_way(errno) || !path.has_parent_path()) return fd;
  folder_made = create_dir_all(path.parent_path());
  if (!folder_made.ok()) {
    failed_step = AppendStep::Folder;
    return -1;
  }
  return ::open(path.c_str(), flags, 0644);
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The process id in a temporary file's name ".<target>.tovi-tmp-<token>-<pid>-<n>" when the
// token is `token` (this process's), else 0: for any other name, a name of another host or pid
// namespace and a name of the older shape without a token.
pid_t temp_file_owner(std::string_view name, std::string_view token) {
  if (name.empty() || name[0] != '.') return 0;
  size_t marker = name.rfind(kTempMarker);
  if (marker == std::string_view::npos || marker < 2) return 0;
  std::string_view rest = name.substr(marker + kTempMarker.size());
  if (rest.size() <= kTokenDigits || rest[kTokenDigits] != '-' || rest.substr(0, kTokenDigits) != token) {
    return 0;
  }
  rest.remove_prefix(kTokenDigits + 1);
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return 0;
  std::string_view pid = rest.substr(0, dash);
  if (!all_digits(pid) || !all_digits(rest.substr(dash + 1)) || pid.size() > 9) return 0;
  return static_cast<pid_t>(std::stol(std::string(pid)));
}

bool process_is_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// The type of a folder entry, looked up (without following a link) where the listing does not
// tell it.
unsigned char entry_type(int dir_fd, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type;
  struct stat st {};
  if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  return S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
}

// Sweeps the open folder `dir_fd` (closed here) and, for a tree, every folder below it, entered
// through its descriptor without following links. Failures skip what they concern.
size_t sweep_folder(int dir_fd, SweepDepth depth, std::string_view token) {
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return 0;
  }
  const int fd = ::dirfd(dir);
  size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    swept_entries.fetch_add(1, std::memory_order_relaxed);
    const pid_t owner = temp_file_owner(name, token);
    if (owner != 0) {
      if (owner != current_pid() && entry_type(fd, *entry) == DT_REG && process_is_gone(owner) &&
          ::unlinkat(fd, entry->d_name, 0) == 0) {
        ++removed;
      }
    } else if (depth == SweepDepth::Tree && entry_type(fd, *entry) == DT_DIR) {
      const int below = ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (below >= 0) removed += sweep_folder(below, depth, token);
    }
  }
  ::closedir(dir);
  return removed;
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
  UniqueFd fd = open_to_read(path);
  if (!fd.valid()) return errno_error();
  return read_opened_file(fd.get());
}

Result<std::string> read_file(const fs::path& path, FileIdentity& identity) {
  UniqueFd fd = open_to_read(path);
  if (!fd.valid()) return errno_error();
  return read_opened_file(fd.get(), &identity);
}

Result<std::optional<std::string>> read_file_if_there(const fs::path& path, ReadStep& failed_step) {
  failed_step = ReadStep::Open;
  UniqueFd fd = open_to_read(path);
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return errno_error();
  }
  failed_step = ReadStep::Read;
  Result<std::string> text = read_opened_file(fd.get());
  if (!text.ok()) return std::move(text).take_error();
  return std::optional<std::string>(std::move(*text));
}

Result<std::string> read_open_file(int fd) {
  struct stat st {};
  return read_rest(fd, ::fstat(fd, &st) == 0 ? &st : nullptr);
}

Result<std::optional<FileIdentity>> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return std::optional<FileIdentity>(identity_of(st));
  if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileIdentity>();
  return errno_error();
}

Result<bool> path_exists(const fs::path& path) {
  Result<std::optional<FileIdentity>> identity = file_identity(path);
  if (!identity.ok()) return std::move(identity).take_error();
  return identity->has_value();
}

Status write_all(int fd, std::string_view bytes, WriteFunction write_fn) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = write_fn(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (n == 0) return fail("failed to write whole buffer");
    p += n;
    left -= static_cast<size_t>(n);
  }
  return ok_status();
}

Status write_all(int fd, std::span<const std::string_view> pieces) {
  if (pieces.size() == 1) return write_all(fd, pieces[0]);
  size_t next = 0;    // the first piece not wholly written
  size_t offset = 0;  // how much of it is
  iovec batch[kMaxBatch];
  while (next < pieces.size()) {
    int count = 0;
    for (size_t i = next; i < pieces.size() && count < kMaxBatch; ++i) {
      const size_t skip = i == next ? offset : 0;
      if (pieces[i].size() == skip) continue;
      batch[count++] = iovec{const_cast<char*>(pieces[i].data() + skip), pieces[i].size() - skip};
    }
    if (count == 0) break;
    ssize_t n = ::writev(fd, batch, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (n == 0) return fail("failed to write whole buffer");
    for (auto left = static_cast<size_t>(n); left > 0;) {
      const size_t rest = pieces[next].size() - offset;
      if (left < rest) {
        offset += left;
        break;
      }
      left -= rest;
      ++next;
      offset = 0;
    }
  }
  return ok_status();
}

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  const fs::path folder = path.parent_path();
  int open_error = 0;
  return replace_file(AT_FDCWD, folder.empty() ? "." : folder.c_str(), path.native(), Pieces(&bytes, 1), open_error);
}

Status write_file_atomic_making_folder(const fs::path& path, std::string_view bytes, WriteStep& failed_step) {
  return write_file_atomic_making_folder(path, Pieces(&bytes, 1), failed_step);
}

Status write_file_atomic_making_folder(const fs::path& path, std::span<const std::string_view> pieces,
                                       WriteStep& failed_step, std::optional<FileIdentity>* written_identity) {
  failed_step = WriteStep::Write;
  const fs::path folder = path.parent_path();
  const char* folder_name = folder.empty() ? "." : folder.c_str();
  int open_error = 0;
  Status written = replace_file(AT_FDCWD, folder_name, path.native(), pieces, open_error, written_identity);
  if (written.ok() || !folder_in_the_way(open_error) || folder.empty()) return written;
  if (Status made = create_dir_all(folder); !made.ok()) {
    failed_step = WriteStep::Folder;
    return made;
  }
  return replace_file(AT_FDCWD, folder_name, path.native(), pieces, open_error, written_identity);
}

Status write_file_atomic_at(int dir_fd, std::string_view name, std::string_view bytes) {
  int open_error = 0;
  return replace_file(dir_fd, ".", name, Pieces(&bytes, 1), open_error);
}

size_t sweep_stale_temp_files(const fs::path& root, SweepDepth depth) {
  UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return 0;
  return sweep_stale_temp_files_at(folder.get(), depth);
}

size_t sweep_stale_temp_files_at(int folder_fd, SweepDepth depth) {
  const uint64_t token = current_token();
  if (token == kUnknownToken) return 0;  // no name can be proven this namespace's
  // A description of its own: the walk moves no position of the caller's descriptor.
  const int own = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return own < 0 ? 0 : sweep_folder(own, depth, token_text(token));
}

Status append_record(const fs::path& path, std::string_view line, AppendStep& failed_step) {
  failed_step = AppendStep::Open;
  Status folder_made;
  // Read access serves to look at the last byte; a file that only allows writing is appended to
  // without that look.
  bool readable = true;
  UniqueFd fd(open_for_append(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, failed_step, folder_made));
  if (!fd.valid() && failed_step == AppendStep::Open && errno == EACCES) {
    readable = false;
    fd = UniqueFd(open_for_append(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, failed_step, folder_made));
  }
  if (!fd.valid()) return failed_step == AppendStep::Folder ? folder_made : errno_error();
  failed_step = AppendStep::Write;
  // The last byte is looked at on every append: whoever wrote to the file since (another writer,
  // an edit in place, a file removed and made again) may have left it without a final line feed.
  // A log takes many records in a row, so the look first reads two bytes from where this thread's
  // last append to the same path ended: one byte comes back only when the file ends exactly there,
  // and it is then the file's last byte, whatever happened to the file since. Any other answer
  // looks at the file's size first. (Only the path's hash is kept: a wrong guess costs one read.)
  static thread_local uint64_t last_path = 0;
  static thread_local off_t last_end = 0;
  const uint64_t path_hash = std::hash<std::string_view>{}(path.native());
  char last = '\n';
  off_t size = -1;  // the file's size before this append, when known
  if (readable) {
    char tail[2];
    if (last_end > 0 && last_path == path_hash && ::pread(fd.get(), tail, 2, last_end - 1) == 1) {
      size = last_end;
      last = tail[0];
    } else if (struct stat st {}; ::fstat(fd.get(), &st) == 0) {
      size = st.st_size;
      if (size > 0 && ::pread(fd.get(), &last, 1, size - 1) != 1) last = '\n';  // unreadable: nothing to mend
    }
  }
  last_end = 0;
  Status written;
  size_t appended = line.size();
  if (last != '\n') {
    // The tail of an append cut short: ended in the same write, so it cannot swallow this record.
    std::string mended;
    mended.reserve(line.size() + 1);
    mended.push_back('\n');
    mended.append(line);
    written = write_all(fd.get(), mended);
    appended = mended.size();
  } else {
    written = write_all(fd.get(), line);
  }
  if (::close(fd.release()) != 0 && written.ok()) return errno_error();
  if (written.ok() && size >= 0) {
    last_path = path_hash;
    last_end = size + static_cast<off_t>(appended);
  }
  return written;
}

Status create_dir_all(const fs::path& path) {
  // The usual cases in two calls at most: the folder is there, or only its last part is missing.
  // Anything else (a missing parent, a file in the way, a failed look) goes the general way.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok_status();
  } else if (errno == ENOENT && ::mkdir(path.c_str(), 0777) == 0) {
    return ok_status();
  }
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Error{os_error_text(ec.value())};
  return ok_status();
}

Result<bool> make_dir(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  if (Status s = create_dir_all(path); !s.ok()) return std::move(s).take_error();
  return false;
}

std::string temp_file_token() { return token_text(current_token()); }

void set_temp_file_mode_for_testing(TempFileMode mode) {
  temp_file_mode.store(static_cast<int>(mode), std::memory_order_relaxed);
}

void set_temp_file_written_hook_for_testing(TempFileWrittenHook hook) {
  temp_file_written_hook.store(hook, std::memory_order_relaxed);
}

uint64_t directory_entries_swept_for_testing() { return swept_entries.load(std::memory_order_relaxed); }

}  // namespace tovi
