/*
 * Reads the realtime clock as 128-bit nanoseconds and spells such values in decimal.
 */
#include "base/time_ns.h"

#include <time.h>

namespace tovi {

u128 now_ns() {
  struct timespec ts {};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<u128>(ts.tv_sec) * 1000000000u + static_cast<u128>(ts.tv_nsec);
}

std::string u128_to_string(u128 value) {
  // A 128-bit value has up to 39 digits; they are written lowest first, then reversed.
  char digits[40];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  std::string out;
  out.reserve(static_cast<size_t>(n));
  while (n > 0) out.push_back(digits[--n]);
  return out;
}

}  // namespace tovi
