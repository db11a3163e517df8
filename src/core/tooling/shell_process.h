// Runs one command line through /bin/sh and gathers what it prints.
//
// The child runs `/bin/sh -c COMMAND` in the given folder, with the host's standard input and
// environment, default signal dispositions and an empty signal mask. Its standard output and
// standard error go to two close-on-exec pipes that are read together, so a child that fills
// one pipe while the other is idle never deadlocks. Each stream keeps at most `keep_limit`
// bytes; the rest is read and dropped so the child never blocks on a full pipe. The child is
// always reaped before the call returns, and every descriptor opened here is closed.
//
// Blocking: the call returns when both pipes are closed by every process holding them and the
// child has ended. Safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovi::core {

// What one stream of the child printed: the first bytes kept, and how many bytes came in all.
struct CapturedStream {
  std::string bytes;
  uint64_t total = 0;

  bool cut() const { return total > bytes.size(); }
};

struct ShellOutput {
  CapturedStream out;
  CapturedStream err;
  // The exit code, or the negated signal number when a signal ended the process.
  int32_t rc = 0;
};

// The default number of bytes kept per stream (8 MiB).
inline constexpr size_t kShellKeepLimit = size_t{8} << 20;

// Fails with "nul byte found in provided data" when the command or the folder holds a NUL,
// with the OS error text when the process cannot start (a missing folder among others), or
// when reading a pipe or waiting for the child fails.
Result<ShellOutput> run_shell_command(std::string_view command, const std::filesystem::path& cwd,
                                      size_t keep_limit = kShellKeepLimit);

}  // namespace tovi::core
