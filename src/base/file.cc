#include "base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "base/os_error.h"

namespace tovi {
namespace {

Error errno_error() { return Error{os_error_text(errno)}; }

}  // namespace

Result<std::string> read_file(const fs::path& path) {
  ReadStep failed_step = ReadStep::open;
  return read_file(path, failed_step);
}

Result<std::string> read_file(const fs::path& path, ReadStep& failed_step) {
  failed_step = ReadStep::open;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_error();
  failed_step = ReadStep::read;
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return Error{os_error_text(saved)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<bool> path_exists(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return errno_error();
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

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  static std::atomic<unsigned long> counter{0};
  fs::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno_error();
  Status written = write_all(fd, bytes);
  if (!written.ok()) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return written;
  }
  if (::close(fd) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    return Error{os_error_text(saved)};
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    return Error{os_error_text(saved)};
  }
  return ok_status();
}

Status append_file(const fs::path& path, std::string_view bytes) {
  AppendStep failed_step = AppendStep::open;
  return append_file(path, bytes, failed_step);
}

Status append_file(const fs::path& path, std::string_view bytes, AppendStep& failed_step) {
  failed_step = AppendStep::open;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return errno_error();
  failed_step = AppendStep::write;
  Status written = write_all(fd, bytes);
  if (::close(fd) != 0 && written.ok()) return errno_error();
  return written;
}

Status create_dir_all(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Error{os_error_text(ec.value())};
  return ok_status();
}

}  // namespace tovi
