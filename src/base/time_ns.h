// Time is unsigned 128-bit nanoseconds since 1970-01-01 (zero for earlier clock readings).
#pragma once

#include <string>

namespace tovi {

using u128 = unsigned __int128;

// The current system time in nanoseconds since the Unix epoch; 0 before 1970.
u128 now_ns();

// Plain decimal digits, no sign, no leading zeros ("0" for zero).
std::string u128_to_string(u128 value);

}  // namespace tovi
