#include "bindings/serving_work.h"

#include <utility>

namespace tovi::bindings {

ServingWork::Scope::Scope(ServingWork& serving, LockOwnerRef caller) : serving_(serving), work_(std::move(caller)) {
  std::lock_guard<std::mutex> lock(serving_.mutex_);
  serving_.current_ = work_.owner();
}

ServingWork::Scope::~Scope() {
  LockOwnerRef ended;
  std::lock_guard<std::mutex> lock(serving_.mutex_);
  ended = std::exchange(serving_.current_, nullptr);
}

bool ServingWork::waits_for(const LockOwnerRef& sender) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_ != nullptr && asked_for_by(sender.get(), current_.get());
}

}  // namespace tovi::bindings
