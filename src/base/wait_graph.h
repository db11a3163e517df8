// Who waits for whom among the works of this process, so that a wait that could never end is
// refused before it starts.
//
// A work (`LockOwner`) waits for:
//   - every work it asked for (its host callbacks' requests, through any chain of callers), since
//     the callback that asked waits for the answer;
//   - the holder of what it waits for now: a worker it sent a request to that is still queued (the
//     worker serves another work first), or a lock name that another work holds.
// Something a work can wait for, held by at most one work at a time (a worker's request under way,
// a lock name), is a `Waitable`; its owner tells the graph who holds it (`set_holder`). Before a
// work waits it asks (`Wait::begin`): the wait is refused when the holder, through any chain of
// such waits, waits for the work asking (`WaitVerdict::ForItsCaller` when the holder itself asked
// for it, `WaitVerdict::ForItself` through a longer chain). Otherwise the wait is recorded until it
// ends, so that a later ask sees it. The check and the record are one step under the graph's
// mutex, so two works that would wait for each other cannot both start to.
//
// A wait that the graph is not told of is not seen: a host callback that hands a call to a thread
// of its own and waits for it there, and waits for other processes (their lock holders).
//
// Threading: any thread. The graph's mutex is taken last: a caller may hold a mutex of its own
// (a lock table's) while it asks, and the graph never calls out. A child made by fork starts with
// an empty graph (the works of the parent's other threads do not exist there).
#pragma once

#include "base/lock_owner.h"

namespace tovi {

enum class WaitVerdict {
  Waits,         // the wait may start (and is recorded)
  ForItsCaller,  // the holder asked, directly or through other works, for the work asking
  ForItself,     // the holder waits, through other waits, for the work asking
};

// Something at most one work holds at a time and others wait for. Neither copied nor moved (waits
// refer to it); destroyed only with no holder and no wait recorded on it.
class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;

  // Makes `holder` (null: none) the work holding it now.
  void set_holder(LockOwnerRef holder);

 private:
  friend class Wait;
  friend struct WaitGraphAccess;
  LockOwnerRef holder_;  // guarded by the graph's mutex
};

// One work's wait for one waitable, recorded from a `begin` that said `Waits` until `end` (or the
// destruction). Movable, so that it can travel with a queued request.
class Wait {
 public:
  Wait() = default;
  Wait(Wait&& other) noexcept;
  Wait& operator=(Wait&& other) noexcept;
  ~Wait() { end(); }

  // Checks whether `waiter` may wait for `on` and, when it may, records the wait (ending one this
  // object recorded before). A null waiter (a thread with no current work) waits unrecorded.
  WaitVerdict begin(const LockOwnerRef& waiter, Waitable& on);
  // Ends the recorded wait, if any.
  void end();

 private:
  void* record_ = nullptr;  // the graph's record of this wait
};

}  // namespace tovi
