// The sending end of a worker's request queue as an exported object holds it: behind a mutex that
// is held for one send at a time and is poisoned by a fault during a send.
#pragma once

#include <optional>
#include <utility>

#include "bindings/poisonable.h"
#include "bindings/request_queue.h"

namespace tovi::bindings {

// What became of a request handed to a worker.
enum class SendOutcome { Sent, Poisoned, Stopped };

template <typename Request>
class GuardedSender {
 public:
  explicit GuardedSender(RequestSender<Request> sender) : sender_(std::move(sender)) {}

  // Queues one request for the worker under the mutex. A request that is not sent (the mutex is
  // poisoned, or the worker has ended) is released after the mutex is let go, which closes any
  // reply slot it carries.
  SendOutcome send(Request request) {
    std::optional<Request> returned;
    bool locked =
        sender_.with_lock([&](RequestSender<Request>& sender) { returned = sender.try_send(std::move(request)); });
    // Whatever was not sent (`request` or `returned`) is released when this function returns.
    if (!locked) return SendOutcome::Poisoned;
    return returned ? SendOutcome::Stopped : SendOutcome::Sent;
  }

  // Marks the mutex poisoned, as a fault while sending would.
  void poison() { sender_.poison(); }

 private:
  Poisonable<RequestSender<Request>> sender_;
};

}  // namespace tovi::bindings
