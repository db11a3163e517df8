// The workflow engine's clock: every time stamp in a run's files (created_at, updated_at,
// started_at, completed_at, resolved_at) and the digits of the ids "wf-{}" and "int-{}".
#pragma once

#include "base/time_ns.h"

namespace tovi::core {

// Wall-clock nanoseconds since 1970-01-01 00:00 UTC, in steps of 100 ns (so every reading ends in
// two decimal zeros); 0 when the system clock stands before 1970. Two readings may be equal, and a
// later one may be smaller when the clock is set back. Never fails.
u128 now_unix_nanos();

}  // namespace tovi::core
