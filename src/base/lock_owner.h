// The piece of work a thread does now (a session turn, a workflow drive, an answer to an
// intervention), as the owner of the locks it takes, and the work whose host callback asked for it.
//
// A lock is taken again without waiting only by the work that holds it. Any other work that asks
// for a lock held in this process by the work it serves (the work whose callback, directly or
// through other works, asked for it) can never have it, since that work waits for this one: it
// fails at once instead of waiting. So does any work that asks on the thread of the holder. A
// thread with no current work takes each lock as a work of its own (path_lock.h).
// (examples compiled in tests/base/path_lock_test.cc)
//
//   LockOwnerScope turn(current_lock_owner());    // a new work, asked for by the current one
//   PathLock session(lock_file, name, "the turn on session 's1'");
//
// The bindings carry the owner across threads: a request records `current_lock_owner()` of the
// thread that sent it (a host callback on a worker thread), and the worker serves it as a new work
// asked for by the sender for as long as the sender waits for the answer (`SentRequest`,
// wait_graph.h).
//
// Threading: the current owner is the calling thread's own. Owners are shared records whose one
// field, the caller, is read and changed only by the wait graph under its mutex: a request's work
// stops being asked for by its sender once the sender gives the request up.
#pragma once

#include <memory>
#include <utility>

namespace tovi {

class LockOwner {
 public:
  LockOwner() = default;
  explicit LockOwner(std::shared_ptr<const LockOwner> caller) : caller_(std::move(caller)) {}

 private:
  friend struct WaitGraphAccess;
  // The work that asked for this one and waits for it; null at the top. Guarded by the graph's
  // mutex once the owner is shared.
  mutable std::shared_ptr<const LockOwner> caller_;
};

using LockOwnerRef = std::shared_ptr<const LockOwner>;

// The work this thread serves now; null when none.
const LockOwnerRef& current_lock_owner();

// Makes a new work, asked for by `caller`, current on this thread for the scope's life.
class LockOwnerScope {
 public:
  explicit LockOwnerScope(LockOwnerRef caller);
  ~LockOwnerScope();
  LockOwnerScope(const LockOwnerScope&) = delete;
  LockOwnerScope& operator=(const LockOwnerScope&) = delete;

  const LockOwnerRef& owner() const { return owner_; }

 private:
  LockOwnerRef owner_;
  LockOwnerRef previous_;
};

}  // namespace tovi
