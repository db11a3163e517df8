#include "core/workflow/workflow_clock.h"

namespace tovi::core {

u128 now_unix_nanos() {
  // The clock counts in ticks of 100 ns.
  return now_ns() / 100 * 100;
}

}  // namespace tovi::core
