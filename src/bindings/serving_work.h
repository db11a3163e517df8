// The work a worker serves at the moment, and the waits of the works whose requests are queued
// behind it.
//
// A worker serves its requests one at a time, each as a work of its own (a `LockOwner`), made
// current on the worker's thread for as long as the request is served (`Scope`). The host callbacks
// made meanwhile run as works asked for by it, and so do the requests they send to other workers.
// The worker is a `Waitable` (wait_graph.h) held by the work it serves: a work that sends it a
// request waits for that work until the worker takes the request up (`queue`, which records the
// wait in the request's `SentRequest`; the `Scope` ends it), and from then on for the request's own
// work, which is asked for by the sender. A request whose sender the work being served waits for —
// because it asked for the sender (`WaitVerdict::ForItsCaller`: a host callback of the request
// under way asking its own worker) or through a chain of the process's waits
// (`WaitVerdict::ForItself`: it waits for a lock or another worker whose holder waits for the
// sender) — could only be served after the sender is answered: the sender refuses it at once
// instead of queueing it. Any other request queues as usual.
//
// A wait is on record only while someone waits: a sender that stops waiting (a pending call
// answered, cancelled or freed) gives its request up, which ends its queued wait at once, and the
// request's work is then asked for by no one: it is served as a call from a host thread. A request
// answered or released without being taken up (a worker whose set-up failed, a queue closed with it
// inside) ends its sender's queued wait itself (`QueuedBy`), before the sender hears of it.
//
// Threading: `Scope` lives on the worker's thread; `queue` may be called from any thread, and so
// may the sender's `SentRequest::give_up`. A `QueuedBy` is used by one thread at a time, the one
// holding its request.
#pragma once

#include <memory>
#include <utility>

#include "base/lock_owner.h"
#include "base/wait_graph.h"

namespace tovi::bindings {

// Who sent a request, shared by the request and its sender; null for a request made with no
// sender's side (served as a call from a host thread).
using SentBy = std::shared_ptr<SentRequest>;

// The sender's side of a request for the calling thread's current work.
inline SentBy sent_by_current_work() { return std::make_shared<SentRequest>(current_lock_owner()); }

// A sender that stops waiting gives its request up, once; a pending call does so before it lets go
// of the object whose worker it waited for.
inline void give_up(SentBy& sent_by) {
  if (sent_by) std::exchange(sent_by, nullptr)->give_up();
}

// A queued request's share of its sender's side, until the worker takes the request up
// (`ServingWork::Scope`). A request answered without being taken up lets it go first
// (`let_go`), and so does one released unanswered (its destruction): the sender's queued wait ends
// there, before the answer or the news that none will come reaches the sender. Requests declare it
// as their last member, so that it goes before their reply slot.
class QueuedBy {
 public:
  QueuedBy() = default;
  // Implicit, so that a request is made from its sender's side as it is.
  QueuedBy(SentBy sent_by) : sent_by_(std::move(sent_by)) {}
  QueuedBy(QueuedBy&& other) noexcept = default;
  QueuedBy& operator=(QueuedBy&& other) noexcept {
    if (this != &other) {
      let_go();
      sent_by_ = std::move(other.sent_by_);
    }
    return *this;
  }
  ~QueuedBy() { let_go(); }

  // The request goes unserved: its sender no longer waits for the worker.
  void let_go() {
    if (SentBy sent_by = std::move(sent_by_)) sent_by->left_unserved();
  }

 private:
  friend class ServingWork;
  SentBy sent_by_;  // null once taken up or let go (or for a request sent with no sender's side)
};

class ServingWork {
 public:
  // Serves one request as a new work, asked for by its sender while the sender waits: the
  // sender's queued wait ends, and the new work is the one the worker serves (and is waited for)
  // until the scope ends.
  class Scope {
   public:
    // Takes the request's side of its sender (`sender` is empty from then on).
    Scope(ServingWork& serving, QueuedBy& sender);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ServingWork& serving_;
    LockOwnerScope work_;
  };

  // Asks whether the sender may queue a request here and, when it may (`WaitVerdict::Waits`),
  // records its wait in `sender` until the worker takes the request up or the sender gives it up.
  WaitVerdict queue(SentRequest& sender) const;

 private:
  mutable Waitable worker_;  // held by the work being served; free between requests
};

}  // namespace tovi::bindings
