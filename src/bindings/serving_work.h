// The work a worker serves at the moment, as the senders of its requests see it.
//
// A worker serves its requests one at a time, each as a work of its own (a `LockOwner` whose caller
// is the work that sent the request, recorded by the sender as `current_lock_owner()`), made
// current on the worker's thread for as long as the request is served (`Scope`). The host callbacks
// made meanwhile run as works asked for by it, and so do the requests they send to other workers.
// A request sent to this worker by such a work could only be served after the request under way
// has ended, and that one waits for the sender: `waits_for` tells, and the sender refuses the
// request at once instead of queueing it. Any other request queues as usual.
//
// Threading: `Scope` lives on the worker's thread; `waits_for` may be asked from any thread. When
// it says yes the answer cannot change before the sender acts on it (the work it names waits for
// the sender).
#pragma once

#include <mutex>

#include "base/lock_owner.h"

namespace tovi::bindings {

class ServingWork {
 public:
  // Serves one request as a new work asked for by `caller` (null for a request sent by no work).
  class Scope {
   public:
    Scope(ServingWork& serving, LockOwnerRef caller);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ServingWork& serving_;
    LockOwnerScope work_;
  };

  // Whether the work being served asked, directly or through other works, for `sender`: a request
  // `sender` sends now could never be served.
  bool waits_for(const LockOwnerRef& sender) const;

 private:
  mutable std::mutex mutex_;
  LockOwnerRef current_;  // the work being served; null between requests
};

}  // namespace tovi::bindings
