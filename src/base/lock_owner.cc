#include "base/lock_owner.h"

#include <utility>

namespace tovi {
namespace {

// The scopes on a thread's stack end before the thread does, so this is empty when it is destroyed.
thread_local LockOwnerRef t_current;

}  // namespace

const LockOwnerRef& current_lock_owner() { return t_current; }

LockOwnerScope::LockOwnerScope(LockOwnerRef caller)
    : owner_(std::make_shared<const LockOwner>(std::move(caller))), previous_(t_current) {
  t_current = owner_;
}

LockOwnerScope::~LockOwnerScope() { t_current = std::move(previous_); }

}  // namespace tovi
