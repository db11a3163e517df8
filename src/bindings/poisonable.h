// A value behind a mutex that carries a poisoned flag: set when a fault escapes while the mutex is
// held, and never cleared. Users decide what a poisoned value means for them.
#pragma once

#include <mutex>
#include <utility>

namespace tovi::bindings {

template <typename T>
class Poisonable {
 public:
  explicit Poisonable(T value) : value_(std::move(value)) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  // Runs `use(value)` under the mutex and returns true; returns false without running it when
  // the mutex is poisoned. A fault escaping `use` poisons the mutex and passes on.
  template <typename Use>
  bool with_lock(Use&& use) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (poisoned_) return false;
    try {
      std::forward<Use>(use)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

  // Marks the mutex poisoned (as a fault under the lock would).
  void poison() {
    std::lock_guard<std::mutex> lock(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace tovi::bindings
