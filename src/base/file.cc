#include "base/file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <climits>
#include <system_error>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace tovi {

namespace fs = std::filesystem;
namespace {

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

constexpr int kDeepestRemovedFolder = 64;

// Empties the open folder `dir_fd` (closed here), and the folders in it down to `depth` more levels.
// True when it is empty.
bool empty_folder(int dir_fd, int depth) noexcept {
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return false;
  }
  const int fd = ::dirfd(dir);
  bool emptied = true;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    if (entry->d_type != DT_DIR) {
      if (::unlinkat(fd, name, 0) == 0) continue;
      // Linux refuses to unlink a folder with EISDIR (a listing may not tell an entry's type).
      if (errno != EISDIR) {
        emptied = false;
        continue;
      }
    }
    const int below = depth > 0 ? ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (below < 0 || !empty_folder(below, depth - 1) || ::unlinkat(fd, name, AT_REMOVEDIR) != 0) emptied = false;
  }
  ::closedir(dir);
  return emptied;
}

// The whole of a file just opened. With `identity`, the file's identity is taken from the same
// look at it, which must then succeed.
Result<std::string> read_opened_file(int fd, FileIdentity* identity = nullptr) {
  struct stat st {};
  const bool looked = ::fstat(fd, &st) == 0;
  if (identity != nullptr) {
    if (!looked) return errno_error();
    *identity = file_identity_of(st);
  }
  return read_rest(fd, looked ? &st : nullptr, true);
}

// Opens `path` to be read whole; when that fails, errno tells why.
UniqueFd open_to_read(const fs::path& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

// At most this many pieces go into one gathering write.
constexpr int kMaxBatch = IOV_MAX < 1024 ? IOV_MAX : 1024;

}  // namespace

FileIdentity file_identity_of(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                      static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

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
  if (::stat(path.c_str(), &st) == 0) return std::optional<FileIdentity>(file_identity_of(st));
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

bool remove_folder_tree(const fs::path& path) noexcept {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  return empty_folder(fd, kDeepestRemovedFolder) && (::rmdir(path.c_str()) == 0 || errno == ENOENT);
}

Result<bool> make_dir(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  if (Status s = create_dir_all(path); !s.ok()) return std::move(s).take_error();
  return false;
}

}  // namespace tovi
