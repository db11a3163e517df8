#include "base/guarded_writes.h"

#include <cstdint>
#include <utility>

namespace tovi {
namespace {

thread_local const PathLock* t_guard = nullptr;
thread_local uint64_t t_host_callbacks = 0;  // host callbacks begun on this thread
// The last look that found the guard current: by which guard, after how many host callbacks.
thread_local const PathLock* t_looked_guard = nullptr;
thread_local uint64_t t_looked_after = 0;

}  // namespace

// A guard made or put back is looked at afresh (a new lock may sit where an old one was).
GuardedWritesScope::GuardedWritesScope(const PathLock& lock) : outer_(std::exchange(t_guard, &lock)) {
  t_looked_guard = nullptr;
}

GuardedWritesScope::~GuardedWritesScope() {
  t_guard = outer_;
  t_looked_guard = nullptr;
}

Status guarded_write_allowed() {
  if (t_guard == nullptr) return ok_status();
  if (t_looked_guard == t_guard && t_looked_after == t_host_callbacks) return ok_status();
  Status current = t_guard->still_current();
  if (current.ok()) {
    t_looked_guard = t_guard;
    t_looked_after = t_host_callbacks;
  }
  return current;
}

void note_host_callback() { ++t_host_callbacks; }

}  // namespace tovi
