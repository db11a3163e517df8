/*
 * Implements the reference-counted Waker and the scheduler state machine of a pending call. poll,
 * cancel and free take the scheduler mutex and the body mutex one after the other, never together;
 * poll and cancel hold a reference of their own while they run, and free gives up the handle's
 * reference only at its end.
 */
#include "bindings/pending_call.h"

namespace tovi::bindings {

Waker::Waker(PendingCallBase* call) : call_(call) {
  if (call_ != nullptr) call_->retain();
}

Waker::~Waker() {
  if (call_ != nullptr) call_->release();
}

Waker::Waker(const Waker& other) : call_(other.call_) {
  if (call_ != nullptr) call_->retain();
}

Waker& Waker::operator=(const Waker& other) {
  // Copies and then move-assigns, so the old call is released only after the new one has been
  // retained.
  if (this != &other) *this = Waker(other);
  return *this;
}

Waker& Waker::operator=(Waker&& other) noexcept {
  if (this != &other) {
    // Takes over the other's reference before releasing its own old one; the moved-from Waker ends
    // empty.
    PendingCallBase* old = std::exchange(call_, std::exchange(other.call_, nullptr));
    if (old != nullptr) old->release();
  }
  return *this;
}

void Waker::wake() const {
  if (call_ != nullptr) call_->wake();
}

void Waker::wake_and_drop() {
  PendingCallBase* call = std::exchange(call_, nullptr);
  if (call == nullptr) return;
  call->wake();
  call->release();
}

void PendingCallBase::poll(FfiFutureContinuation continuation, uint64_t data) {
  retain();
  bool cancelled;
  {
    std::lock_guard<std::mutex> lock(scheduler_mutex_);
    cancelled = state_ == State::Cancelled;
  }
  // A cancelled call is never advanced again; the continuation gets READY at once.
  if (cancelled) {
    continuation(data, kFutureReady);
    release();
    return;
  }
  bool ready;
  {
    // The Waker is declared before the lock, so its reference is dropped only after the body mutex
    // is released.
    Waker waker(this);
    std::lock_guard<std::mutex> lock(body_mutex_);
    ready = advance(waker);
  }
  if (ready) {
    continuation(data, kFutureReady);
    release();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(scheduler_mutex_);
    switch (state_) {
      case State::Empty:
        continuation_ = continuation;
        data_ = data;
        state_ = State::Waiting;
        break;
      // A wake came while the body was advancing and found no continuation stored; answering WAKE
      // now keeps it from being lost.
      case State::Woken:
        state_ = State::Empty;
        continuation(data, kFutureWake);
        break;
      case State::Cancelled:
        continuation(data, kFutureReady);
        break;
      case State::Waiting:
        // A second poll before any wake: the earlier continuation is answered READY, so each
        // continuation is still called exactly once, then replaced.
        continuation_(data_, kFutureReady);
        continuation_ = continuation;
        data_ = data;
        break;
    }
  }
  release();
}

void PendingCallBase::wake() {
  std::lock_guard<std::mutex> lock(scheduler_mutex_);
  switch (state_) {
    case State::Waiting:
      state_ = State::Empty;
      continuation_(data_, kFutureWake);
      continuation_ = nullptr;
      break;
    case State::Empty:
      // No continuation is stored yet, so the wake is remembered and the poll in progress, or the
      // next one, answers WAKE.
      state_ = State::Woken;
      break;
    case State::Woken:
    case State::Cancelled:
      break;
  }
}

void PendingCallBase::cancel_scheduler() {
  std::lock_guard<std::mutex> lock(scheduler_mutex_);
  // Cancelling is final: later wakes leave the state alone and later polls answer READY.
  State before = std::exchange(state_, State::Cancelled);
  if (before == State::Waiting) {
    continuation_(data_, kFutureReady);
    continuation_ = nullptr;
  }
}

void PendingCallBase::cancel() {
  retain();
  cancel_scheduler();
  {
    std::lock_guard<std::mutex> lock(body_mutex_);
    cancel_body();
  }
  release();
}

void PendingCallBase::free() {
  cancel_scheduler();
  {
    std::lock_guard<std::mutex> lock(body_mutex_);
    drop_body_and_result();
  }
  release();
}

void poll_pending_call(FfiFutureHandle handle, FfiFutureContinuation continuation, uint64_t data) {
  PendingCallBase::from_handle(handle)->poll(continuation, data);
}

void cancel_pending_call(FfiFutureHandle handle) { PendingCallBase::from_handle(handle)->cancel(); }

void free_pending_call(FfiFutureHandle handle) { PendingCallBase::from_handle(handle)->free(); }

}  // namespace tovi::bindings
