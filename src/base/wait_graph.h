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
// A wait is on record only while someone waits. A request's sender that stops waiting for the
// answer (a pending call cancelled or freed) gives the request up (`SentRequest::give_up`): its
// wait for the worker ends at once, and the work that serves the request, now or later, is asked
// for by no one (its caller link is cut), so its waits are judged as those of a call from a host
// thread. The caller links are therefore the graph's too: read and changed only under its mutex.
//
// A wait that the graph is not told of is not seen: a host callback that hands a call to a thread
// of its own and waits for it there, and waits for other processes (their lock holders).
//
// Threading: any thread. The graph's mutex is taken last: a caller may hold a mutex of its own
// (a lock table's) while it asks, and the graph never calls out. A child made by fork starts with
// an empty graph (the works of the parent's other threads do not exist there).
#pragma once

#include <utility>

#include "base/debug_checks.h"
#include "base/lock_owner.h"

namespace tovi {

enum class WaitVerdict {
  Waits,         // the wait may start (and is recorded)
  ForItsCaller,  // the holder asked, directly or through other works, for the work asking
  ForItself,     // the holder waits, through other waits, for the work asking
};

// Something at most one work holds at a time and others wait for. Neither copied nor moved (waits
// refer to it); destroyed only with no holder and no wait recorded on it. Builds with the library's
// debug checks (debug_checks.h) stop the process with a message when one is destroyed otherwise:
// a wait on record would make a later ask read freed memory.
class Waitable {
 public:
  Waitable() = default;
  ~Waitable() {
    if constexpr (kDebugChecks) check_unreferenced();
  }
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;

  // Makes `holder` (null: none) the work holding it now.
  void set_holder(LockOwnerRef holder);

 private:
  // Stops the process when the graph still refers to this waitable.
  void check_unreferenced() const;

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
  friend class SentRequest;
  void* record_ = nullptr;  // the graph's record of this wait
};

// One work's request to a worker (a `Waitable` held by the work it serves), from its sending until
// its sender no longer waits for the answer. Shared by the request, which the worker takes up, and
// its sender, who may give it up meanwhile; neither copied nor moved. Destroying it ends a queued
// wait still recorded.
//
// The queued wait is on record only while the request waits for the worker: it ends when the worker
// takes the request up, when the request is answered or released without that (`left_unserved`,
// before the answer reaches the sender), or when the sender gives up. A sender that holds the
// worker's owner alive (a pending call's reference to its object) gives up before letting it go, so
// no wait outlives what it waits for.
class SentRequest {
 public:
  // `sender`: the sending work; null for a thread with no current work (such a request's work is
  // asked for by no one).
  explicit SentRequest(LockOwnerRef sender) : sender_(std::move(sender)) {}
  SentRequest(const SentRequest&) = delete;
  SentRequest& operator=(const SentRequest&) = delete;

  // Checks whether the sender may wait for `worker` and, when it may (`WaitVerdict::Waits`),
  // records its wait until the request is taken up or given up. Called once, before the request
  // is handed to the worker.
  WaitVerdict queue(Waitable& worker);
  // The worker takes the request up: in one step the queued wait ends, `work` (a new work of the
  // worker's, with no caller yet) becomes asked for by the sender, unless the sender has given up,
  // and it becomes the holder of `worker`.
  void take_up(Waitable& worker, const LockOwnerRef& work);
  // The sender no longer waits for the answer (it arrived, the request was not sent, or the call
  // was cancelled or freed): the queued wait ends, and the request's work, now or later, is asked
  // for by no one. Idempotent.
  void give_up();
  // The request is answered or released without being taken up (a worker whose set-up failed, a
  // queue closed with it inside): the queued wait ends. The sender may still wait for the answer,
  // but no longer for the worker. Idempotent.
  void left_unserved();

 private:
  LockOwnerRef sender_;   // null once given up; guarded by the graph's mutex
  Wait queued_;           // guarded by the graph's mutex
  LockOwnerRef serving_;  // the work the worker serves it as, once taken up; guarded likewise
};

}  // namespace tovi
