#include "base/beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "base/refused_call.h"

namespace tovi {
namespace {

// Set once openat2 has been refused here: later opens walk at once.
std::atomic<bool> openat2_refused{false};

BeneathOpen failed(int error) { return BeneathOpen{UniqueFd(), error}; }

// Pushes the components of `path` onto `pending` so that the first one is popped first;
// empty and "." components are dropped.
void push_components(std::string_view path, std::vector<std::string>& pending) {
  const size_t first = pending.size();
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") pending.emplace_back(part);
    start = end + 1;
  }
  std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
}

}  // namespace

BeneathOpen open_beneath_by_walk(int root_fd, std::string_view relative, int flags, mode_t mode) {
  std::vector<std::string> pending;
  push_components(relative, pending);
  std::vector<UniqueFd> folders;  // the folders entered below the root, innermost last
  auto current = [&] { return folders.empty() ? root_fd : folders.back().get(); };
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    const bool last = pending.empty();
    if (name == "..") {
      if (folders.empty()) return failed(EXDEV);
      folders.pop_back();
      continue;
    }
    // Look at what the name is without following it.
    UniqueFd probe(::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!probe.valid()) {
      if (errno != ENOENT || !last || (flags & O_CREAT) == 0) return failed(errno);
      pending.push_back(name);  // made by the final open
      break;
    }
    struct stat st {};
    if (::fstat(probe.get(), &st) != 0) return failed(errno);
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxFollowedLinks) return failed(ELOOP);
      char target[4096];
      ssize_t n = ::readlinkat(probe.get(), "", target, sizeof target);
      if (n < 0) return failed(errno);
      if (static_cast<size_t>(n) >= sizeof target) return failed(ENAMETOOLONG);
      if (n == 0) return failed(ENOENT);
      if (target[0] == '/') return failed(EXDEV);
      push_components(std::string_view(target, static_cast<size_t>(n)), pending);
      continue;
    }
    if (last) {
      pending.push_back(name);
      break;
    }
    if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
    folders.push_back(std::move(probe));
  }
  // The final component (or the folder reached, when the path ended in a folder or "..").
  // O_NOFOLLOW: a name swapped for a link since the probe fails instead of leading out.
  const char* final_name = pending.empty() ? "." : pending.back().c_str();
  UniqueFd fd(::openat(current(), final_name, flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return failed(errno);
  return BeneathOpen{std::move(fd), 0};
}

BeneathOpen open_beneath(int root_fd, std::string_view relative, int flags, mode_t mode) {
  if (!openat2_refused.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const std::string path = relative.empty() ? std::string(".") : std::string(relative);
    long fd = ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return BeneathOpen{UniqueFd(static_cast<int>(fd)), 0};
    // A refusal: an older kernel (ENOSYS), a sandbox (EPERM or ENOSYS, as its profile says), flags
    // this call takes more strictly than openat (EINVAL); EAGAIN: a rename raced with a "..". The
    // walk keeps every path inside all the same, and gives the real answer where there is one.
    const int error = errno;
    if (error != EAGAIN && !call_refused(error)) return failed(error);
    BeneathOpen walked = open_beneath_by_walk(root_fd, relative, flags, mode);
    // A refusal that was not the path's (the walk opened it) holds for later opens too.
    if (error == ENOSYS || (error != EAGAIN && walked.ok())) openat2_refused.store(true, std::memory_order_relaxed);
    return walked;
  }
  return open_beneath_by_walk(root_fd, relative, flags, mode);
}

BeneathOpen open_folder_beneath(int root_fd, std::string_view relative, bool create_missing) {
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  BeneathOpen opened = open_beneath(root_fd, relative, kFlags);
  if (opened.ok() || opened.error != ENOENT || !create_missing) return opened;
  std::vector<std::string> components;
  push_components(relative, components);
  UniqueFd parent;
  std::string prefix;
  for (auto it = components.rbegin(); it != components.rend(); ++it) {
    if (!prefix.empty()) prefix += '/';
    prefix += *it;
    opened = open_beneath(root_fd, prefix, kFlags);
    if (!opened.ok() && opened.error == ENOENT) {
      // The parent was resolved below the root, so the new folder lands below it too. A
      // failure shows in the open that follows.
      (void)::mkdirat(parent.valid() ? parent.get() : root_fd, it->c_str(), 0777);
      opened = open_beneath(root_fd, prefix, kFlags);
    }
    if (!opened.ok()) return opened;
    parent = std::move(opened.fd);
  }
  return BeneathOpen{std::move(parent), 0};
}

}  // namespace tovi
