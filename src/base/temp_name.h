// The names of the temporary files that whole-file writes make, and what such a name tells: this
// is the one place that spells their shape, to make a name and to read one.
//
// The name is ".<name>.tovi-tmp-<token>-<pid>-<n>" beside its target: the target's name after a
// dot (hidden), the library's mark, the token of the writer's host and pid namespace, the writer's
// process id there and a counter, a shape no file of anyone else has. Names of an older shape,
// ".<name>.tovi-tmp-<pid>-<n>", carry no token and prove nothing.
//
// Threading: any thread may call these. A child made by fork (which may be in another pid
// namespace, after unshare(CLONE_NEWPID)) learns its own process id and token again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovi {

// The token in this process's temporary file names: twelve hex digits derived from the boot's id
// (/proc/sys/kernel/random/boot_id, one per host and boot) and the identity of the process's pid
// namespace (/proc/self/ns/pid), so that two processes with the same token read each other's
// process ids alike. "000000000000" when either cannot be read: such names prove nothing.
std::string temp_file_token();

// Whether a process with `token` knows where its process ids hold: false for the all-zero token.
bool temp_file_token_known(std::string_view token);

// This process's id as its temporary file names carry it (asked of the system once per process).
pid_t temp_file_pid();

// A new name for a temporary file of this process beside `target`, which may be a path (the name
// then keeps its folder part): the next value of the process's counter makes it one no other
// write of the process uses.
std::string new_temp_file_name(std::string_view target);

// The name of a temporary file beside `target` written by process `pid` of the host and pid
// namespace `token`, with counter value `n`.
std::string temp_file_name(std::string_view target, std::string_view token, pid_t pid, uint64_t n);

// The writer a temporary file's name names: its token (twelve lowercase hex digits) and its
// process id (at most nine digits).
struct TempFileWriter {
  std::string_view token;  // a view of the name read
  pid_t pid = 0;
};

// The writer of the file named `name` (a plain file name) when it has the shape of a temporary
// file's name; nothing for any other name, the older shape without a token included.
std::optional<TempFileWriter> temp_file_writer(std::string_view name);

}  // namespace tovi
