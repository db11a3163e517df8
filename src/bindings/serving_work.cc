#include "bindings/serving_work.h"

#include <utility>

namespace tovi::bindings {

ServingWork::Scope::Scope(ServingWork& serving, SentBy& sender) : serving_(serving), work_(sender.work) {
  sender.queued.end();
  serving_.worker_.set_holder(work_.owner());
}

ServingWork::Scope::~Scope() { serving_.worker_.set_holder(nullptr); }

WaitVerdict ServingWork::queue(SentBy& sender) const { return sender.queued.begin(sender.work, worker_); }

}  // namespace tovi::bindings
