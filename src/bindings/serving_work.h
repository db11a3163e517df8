// The work a worker serves at the moment, and the waits of the works whose requests are queued
// behind it.
//
// A worker serves its requests one at a time, each as a work of its own (a `LockOwner` whose caller
// is the work that sent the request, recorded by the sender as `current_lock_owner()`), made
// current on the worker's thread for as long as the request is served (`Scope`). The host callbacks
// made meanwhile run as works asked for by it, and so do the requests they send to other workers.
// The worker is a `Waitable` (wait_graph.h) held by the work it serves: a work that sends it a
// request waits for that work until the worker takes the request up (`queue`, which records the
// wait in the request's `SentBy`; the `Scope` ends it), and from then on for the request's own work.
// A request whose sender the work being served waits for — because it asked for the sender
// (`WaitVerdict::ForItsCaller`: a host callback of the request under way asking its own worker) or
// through a chain of the process's waits (`WaitVerdict::ForItself`: it waits for a lock or another
// worker whose holder waits for the sender) — could only be served after the sender is answered:
// the sender refuses it at once instead of queueing it. Any other request queues as usual.
//
// Threading: `Scope` lives on the worker's thread; `queue` may be called from any thread.
#pragma once

#include "base/lock_owner.h"
#include "base/wait_graph.h"

namespace tovi::bindings {

// Who sent a request: the work (null for a thread with no current work), and its wait for the
// worker while the request is queued.
struct SentBy {
  LockOwnerRef work;
  Wait queued;
};

class ServingWork {
 public:
  // Serves one request as a new work asked for by its sender: the sender's queued wait ends, and
  // the new work is the one the worker serves (and is waited for) until the scope ends.
  class Scope {
   public:
    Scope(ServingWork& serving, SentBy& sender);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ServingWork& serving_;
    LockOwnerScope work_;
  };

  // Asks whether `sender.work` may queue a request here and, when it may (`WaitVerdict::Waits`),
  // records its wait in `sender.queued` until the worker takes the request up.
  WaitVerdict queue(SentBy& sender) const;

 private:
  mutable Waitable worker_;  // held by the work being served; free between requests
};

}  // namespace tovi::bindings
