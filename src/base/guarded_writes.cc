/*
 * Keeps a per-thread chain of guard scopes: each constructor pushes itself, each destructor puts
 * the outer one back, and only the innermost scope's lock is asked.
 */
#include "base/guarded_writes.h"

#include <utility>

namespace tovi {
namespace {

thread_local GuardedWritesScope* t_guard = nullptr;

}  // namespace

GuardedWritesScope::GuardedWritesScope(const PathLock& lock) : lock_(lock), outer_(std::exchange(t_guard, this)) {}

GuardedWritesScope::~GuardedWritesScope() { t_guard = outer_; }

Status GuardedWritesScope::kept() const {
  if (!wrote_) return ok_status();
  Status current = lock_.still_current();
  if (current.ok()) return current;
  return fail(std::move(current).take_error().message + "; the writes made under it may not be kept");
}

Status guarded_write_allowed() {
  if (t_guard == nullptr) return ok_status();
  Status current = t_guard->lock_.still_current();
  // Only an allowed write marks the scope, so kept() looks again only after one.
  if (current.ok()) t_guard->wrote_ = true;
  return current;
}

}  // namespace tovi
