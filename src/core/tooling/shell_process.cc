#include "core/tooling/shell_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "base/os_error.h"
#include "base/unique_fd.h"

extern char** environ;

namespace tovi::core {
namespace {

constexpr size_t kReadChunk = size_t{1} << 16;

Error errno_error(int errnum) { return Error{os_error_text(errnum)}; }

// Moves a descriptor to 3 or above, so that duplicating it onto 1 or 2 in the child can never
// be a no-op that leaves it close-on-exec (when the host has closed its own standard streams).
Status lift_above_std_streams(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return ok_status();
  int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (lifted < 0) return errno_error(errno);
  fd.reset(lifted);
  return ok_status();
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno_error(errno);
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (Status s = lift_above_std_streams(pipe.read_end); !s.ok()) return std::move(s).take_error();
  if (Status s = lift_above_std_streams(pipe.write_end); !s.ok()) return std::move(s).take_error();
  return pipe;
}

// The spawn attributes and file actions, destroyed together.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Working folder, the two output pipes, default dispositions for every signal (a host such
  // as Python ignores SIGPIPE, which the child must not inherit) and an empty signal mask.
  int prepare(const std::filesystem::path& cwd, int out_fd, int err_fd) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&actions_, cwd.c_str())) return rc;
    if (int rc = posix_spawn_file_actions_adddup2(&actions_, out_fd, STDOUT_FILENO)) return rc;
    if (int rc = posix_spawn_file_actions_adddup2(&actions_, err_fd, STDERR_FILENO)) return rc;
    sigset_t all;
    sigfillset(&all);
    if (int rc = posix_spawnattr_setsigdefault(&attr_, &all)) return rc;
    sigset_t none;
    sigemptyset(&none);
    if (int rc = posix_spawnattr_setsigmask(&attr_, &none)) return rc;
    return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

void keep_bounded(CapturedStream& stream, const char* data, size_t n, size_t keep_limit) {
  stream.total += n;
  if (stream.bytes.size() < keep_limit) {
    size_t room = keep_limit - stream.bytes.size();
    stream.bytes.append(data, n < room ? n : room);
  }
}

// Reads both pipes until each is closed by every writer. Fails on the first read error.
Status drain_both(UniqueFd& out_fd, UniqueFd& err_fd, ShellOutput& output, size_t keep_limit) {
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  struct pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
  UniqueFd* owners[2] = {&out_fd, &err_fd};
  CapturedStream* sinks[2] = {&output.out, &output.err};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf.get(), kReadChunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return errno_error(errno);
      }
      if (n == 0) {
        owners[i]->reset();
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      keep_bounded(*sinks[i], buf.get(), static_cast<size_t>(n), keep_limit);
    }
  }
  return ok_status();
}

Result<int32_t> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno_error(errno);
  }
  if (WIFSIGNALED(status)) return static_cast<int32_t>(-WTERMSIG(status));
  return static_cast<int32_t>(WEXITSTATUS(status));
}

}  // namespace

Result<ShellOutput> run_shell_command(std::string_view command, const std::filesystem::path& cwd,
                                      size_t keep_limit) {
  if (command.find('\0') != std::string_view::npos ||
      cwd.native().find('\0') != std::string::npos) {
    return fail("nul byte found in provided data");
  }
  Result<Pipe> out_pipe = make_pipe();
  if (!out_pipe.ok()) return std::move(out_pipe).take_error();
  Result<Pipe> err_pipe = make_pipe();
  if (!err_pipe.ok()) return std::move(err_pipe).take_error();

  SpawnSetup setup;
  if (int rc = setup.prepare(cwd, out_pipe->write_end.get(), err_pipe->write_end.get())) {
    return errno_error(rc);
  }
  std::string command_text(command);
  char arg0[] = "sh";
  char arg1[] = "-c";
  char* argv[] = {arg0, arg1, command_text.data(), nullptr};
  pid_t pid = 0;
  int spawn_rc = ::posix_spawn(&pid, "/bin/sh", setup.actions(), setup.attr(), argv, environ);
  // The child holds its own copies of the write ends; ours must go so that end-of-file comes.
  out_pipe->write_end.reset();
  err_pipe->write_end.reset();
  if (spawn_rc != 0) return errno_error(spawn_rc);

  ShellOutput output;
  Status drained = drain_both(out_pipe->read_end, err_pipe->read_end, output, keep_limit);
  // On a read failure the pipes close here, so a child still writing ends by SIGPIPE and the
  // wait below cannot hang on a full pipe.
  out_pipe->read_end.reset();
  err_pipe->read_end.reset();
  Result<int32_t> rc = reap(pid);
  if (!drained.ok()) return std::move(drained).take_error();
  if (!rc.ok()) return std::move(rc).take_error();
  output.rc = *rc;
  return output;
}

}  // namespace tovi::core
