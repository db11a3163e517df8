/*
 * Makes one request the worker's current work for a scope, and answers whether a sender may queue
 * behind it.
 */
#include "bindings/serving_work.h"

namespace tovi::bindings {

ServingWork::Scope::Scope(ServingWork& serving, QueuedBy& queued) : serving_(serving), work_(nullptr) {
  // Moving the side out leaves the request's QueuedBy empty, so it lets nothing go later.
  if (SentBy sender = std::move(queued.sent_by_)) {
    sender->take_up(serving_.worker_, work_.owner());
  } else {
    serving_.worker_.set_holder(work_.owner());
  }
}

ServingWork::Scope::~Scope() { serving_.worker_.set_holder(nullptr); }

WaitVerdict ServingWork::queue(SentRequest& sender) const { return sender.queue(worker_); }

}  // namespace tovi::bindings
