// Names of the temporary files that whole-file writes make, for tests that leave such files as a
// killed writer would.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/temp_name.h"

namespace tovi {

// A token of some other host or pid namespace than this process's.
inline std::string other_temp_token() { return temp_file_token() == "0123456789ab" ? "ba9876543210" : "0123456789ab"; }

// The name of a temporary file beside `target` of process `pid`, by default with this process's token.
inline std::string temp_name_of(std::string_view target, pid_t pid, int n, const std::string& token = temp_file_token()) {
  return temp_file_name(target, token, pid, static_cast<uint64_t>(n));
}

}  // namespace tovi
