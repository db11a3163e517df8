// The reference count of exported objects and pending calls: a signed 64-bit atomic starting at
// one. Taking a reference past its maximum stops the process.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace tovi::bindings {

class RefCount {
 public:
  void retain() {
    int64_t before = count_.fetch_add(1, std::memory_order_relaxed);
    assert(before > 0 && "reference taken on something without references");
    if (before == std::numeric_limits<int64_t>::max()) std::abort();
  }

  // True when this released the last reference: the owner then destroys itself.
  [[nodiscard]] bool release() { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }

  int64_t load() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> count_{1};
};

}  // namespace tovi::bindings
