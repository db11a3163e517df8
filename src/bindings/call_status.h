// The call-status record and the fault rule of the guarded exports.
//
// A guarded export runs its whole work, argument reading included, inside `guarded`. A failure
// (an error value or an exception that escapes the work) becomes code 2 with its text, and the
// export returns its zero result. Code 1 is never written; on success the record is left exactly
// as the caller set it.
#pragma once

#include <cassert>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"
#include "bindings/ffi_types.h"

namespace tovi::bindings {

// The text of a fault that carries none.
inline constexpr std::string_view kUnknownPanicText = "Unknown panic!";

// "Failed to convert arg '{name}':\n{reason}".
std::string arg_error_text(std::string_view name, std::string_view reason);

// Writes code 2 and a new buffer holding `message`. When that buffer cannot be made, the code is
// still 2 and error_buf stays as the caller set it.
void set_unexpected_error(FfiCallStatus* status, std::string_view message);

// The text of the exception being handled: what() of a standard exception, else "Unknown panic!".
// Call only from inside a catch-all block. A forced unwind (`abi::__forced_unwind`: the thread is
// being ended, for instance while the Python interpreter shuts down) is rethrown, never swallowed,
// so every catch-all that reports through this function lets it pass.
std::string current_fault_text();

// Runs `work` (returning Result<T>) under the fault rule. A forced unwind passes through.
template <typename T, typename Work>
T guarded(FfiCallStatus* status, Work&& work) {
  assert(status != nullptr && "every guarded export takes a status record");
  try {
    Result<T> outcome = work();
    if (outcome.ok()) {
      if constexpr (std::is_void_v<T>) return;
      else return std::move(outcome).value();
    }
    set_unexpected_error(status, outcome.error());
  } catch (...) {
    set_unexpected_error(status, current_fault_text());
  }
  if constexpr (!std::is_void_v<T>) return T{};
}

}  // namespace tovi::bindings
