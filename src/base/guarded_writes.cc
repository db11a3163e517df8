#include "base/guarded_writes.h"

#include <utility>

namespace tovi {
namespace {

thread_local const PathLock* t_guard = nullptr;

}  // namespace

GuardedWritesScope::GuardedWritesScope(const PathLock& lock) : outer_(std::exchange(t_guard, &lock)) {}

GuardedWritesScope::~GuardedWritesScope() { t_guard = outer_; }

Status guarded_write_allowed() { return t_guard != nullptr ? t_guard->still_current() : ok_status(); }

}  // namespace tovi
