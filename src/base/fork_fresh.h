// A process-wide instance that a child made by fork does not take over.
//
// The child of a fork has only the forking thread; state that the parent's other threads kept
// (works, holders, waits, and mutexes one of them may hold at the fork) means nothing there and
// may not even be usable. `fork_fresh<T>()` is one `T` for the process, made on first use and never
// destroyed (workers may use it at exit); in a forked child it is a new `T`, and the parent's copy
// is left as it is, untouched.
//
// Threading: any thread. The first call in the process installs the fork handler, so it must come
// before the process forks with any state worth dropping (any use does).
#pragma once

#include <pthread.h>

#include <atomic>

#include "base/no_destructor.h"

namespace tovi {

template <typename T>
T& fork_fresh() {
  static std::atomic<T*> forked{nullptr};  // the child's instance; set in a child only
  static NoDestructor<T> first;
  static const bool handler =
      ::pthread_atfork(nullptr, nullptr, [] { forked.store(new T(), std::memory_order_relaxed); }) == 0;
  (void)handler;
  T* in_child = forked.load(std::memory_order_relaxed);
  return in_child != nullptr ? *in_child : *first;
}

}  // namespace tovi
