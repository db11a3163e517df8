#include "base/lock_owner.h"

#include <utility>

namespace tovi {
namespace {

// The scopes on a thread's stack end before the thread does, so this is empty when it is destroyed.
thread_local LockOwnerRef t_current;

}  // namespace

const LockOwnerRef& current_lock_owner() { return t_current; }

bool asked_for_by(const LockOwner* work, const LockOwner* owner) {
  for (const LockOwner* at = work; at != nullptr; at = at->caller.get()) {
    if (at == owner) return true;
  }
  return false;
}

LockOwnerScope::LockOwnerScope(LockOwnerRef caller)
    : owner_(std::make_shared<const LockOwner>(LockOwner{std::move(caller)})), previous_(t_current) {
  t_current = owner_;
}

LockOwnerScope::~LockOwnerScope() { t_current = std::move(previous_); }

}  // namespace tovi
