// Pending asynchronous calls: the record behind an `FfiFutureHandle`.
//
// An asynchronous export puts its work into a body (`PendingBody<T>`) and returns the handle of a
// new `PendingCall<T>` at once. The host drives it with poll, complete, cancel and free:
// - poll advances the body once, on the polling thread, under the body mutex. A body that must wait
//   keeps a copy of the `Waker` it is given and has it woken, from any thread, when it can go on.
// - the scheduler (its own mutex) records whether a continuation is stored, a wake arrived with
//   none stored, or the call was cancelled. A wake that arrives while a poll is advancing the body
//   is never lost: it leaves the state woken and that poll answers WAKE at once.
// - every continuation passed to poll is called exactly once. A poll that finds the call ready or
//   cancelled answers READY at once, holding no mutex. Otherwise the continuation is called while
//   the scheduler mutex is held: by that poll (WAKE when a wake arrived meanwhile, READY when the
//   call was cancelled), by a later wake (WAKE) from the waking thread, by cancel or free (READY),
//   or by a later poll that replaces it (READY). So it must not call poll, cancel or free of the
//   same call, and should only hand the code on (the host schedules the next poll).
// - cancel and free end the host's wait at once: cancel tells the body (`PendingBody::cancelled`,
//   under the body mutex), free drops it, so that a body waiting for another thread's work (a
//   request sent to a worker) stops counting as waiting for it.
// The two mutexes are never held together. The record is a handle record (handle_record.h): the
// handle, each running poll/complete/cancel and each copy of a `Waker` hold one reference.
//
// Result types: the twelve families of the interface, u8 ... f64 as C numbers, `OwnedBuffer` for
// the buffer family (handed over as an `FfiBuffer`) and void.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "bindings/buffer.h"
#include "bindings/call_status.h"
#include "bindings/ffi_types.h"
#include "bindings/handle_record.h"

namespace tovi::bindings {

class PendingCallBase;

// A wake handle bound to one pending call; holds a reference to it. Copies are independent
// handles; an empty Waker wakes nothing.
class Waker {
 public:
  Waker() = default;
  explicit Waker(PendingCallBase* call);  // takes a reference of its own
  ~Waker();
  Waker(const Waker& other);
  Waker& operator=(const Waker& other);
  Waker(Waker&& other) noexcept : call_(std::exchange(other.call_, nullptr)) {}
  Waker& operator=(Waker&& other) noexcept;

  // Wakes the call; the handle stays usable.
  void wake() const;
  // Wakes the call and drops this handle's reference.
  void wake_and_drop();

  bool empty() const { return call_ == nullptr; }
  bool same_call(const Waker& other) const { return call_ == other.call_; }

 private:
  PendingCallBase* call_ = nullptr;
};

// One advance of a body: its outcome when it has finished, nothing while it waits.
template <typename T>
using Poll = std::optional<Result<T>>;

// The resumable work of one asynchronous call, yielding a T or a failure text (code 2).
template <typename T>
class PendingBody {
 public:
  virtual ~PendingBody() = default;
  // Advances the work. When it cannot finish now, it arranges for `waker` (or a copy) to be woken
  // once it can go on, and returns nothing.
  virtual Poll<T> poll(const Waker& waker) = 0;
  // The host cancelled the call: nobody waits for its outcome any more, and it is never polled
  // again. Under the body mutex; the body is dropped later (by complete or free).
  virtual void cancelled() {}
};

class PendingCallBase : public HandleRecord {
 public:
  void poll(FfiFutureContinuation continuation, uint64_t data);
  void wake();
  void cancel();
  // Cancels, drops the body and any result never taken, and releases the handle's reference.
  void free();

  static PendingCallBase* from_handle(FfiFutureHandle handle) {
    return static_cast<PendingCallBase*>(HandleRecord::from_handle(handle, kKindMark));
  }

 protected:
  explicit PendingCallBase(const void* type_tag) : HandleRecord(kKindMark, type_tag) {}

  // Under `body_mutex_`: true when the call is ready (a result is stored or the body is gone);
  // otherwise advances the body once and says whether it finished.
  virtual bool advance(const Waker& waker) = 0;
  // Under `body_mutex_`: drops the body and any stored result.
  virtual void drop_body_and_result() = 0;
  // Under `body_mutex_`: tells the body, if still there, that the call was cancelled.
  virtual void cancel_body() = 0;

  std::mutex body_mutex_;

 private:
  enum class State { Empty, Woken, Cancelled, Waiting };
  static constexpr uint64_t kKindMark = 0x746f76692d667574ULL;  // "tovi-fut"

  // Marks the call cancelled and answers a stored continuation READY.
  void cancel_scheduler();

  std::mutex scheduler_mutex_;
  State state_ = State::Empty;
  FfiFutureContinuation continuation_ = nullptr;
  uint64_t data_ = 0;
};

// What complete hands to the host for a result type.
template <typename T>
struct FfiResultOf {
  using type = T;
};
template <>
struct FfiResultOf<OwnedBuffer> {
  using type = FfiBuffer;
};
template <typename T>
using FfiResult = typename FfiResultOf<T>::type;

template <typename T>
class PendingCall final : public PendingCallBase {
 public:
  explicit PendingCall(std::unique_ptr<PendingBody<T>> body)
      : PendingCallBase(type_tag_of()), body_(std::move(body)) {}
  // A call that is ready with `outcome` from the start.
  explicit PendingCall(Result<T> outcome) : PendingCallBase(type_tag_of()), result_(std::move(outcome)) {}

  static const void* type_tag_of() {
    static const char tag = 0;
    return &tag;
  }

  static PendingCall* from_handle(FfiFutureHandle handle) {
    PendingCallBase* call = PendingCallBase::from_handle(handle);
    assert(call->type_tag() == type_tag_of() && "pending call completed through another result family");
    return static_cast<PendingCall*>(call);
  }

  // Takes the outcome: the value; or the failure (code 2 and its text) and the zero value; or,
  // when there is none (not finished, already taken, freed), code 3 and the zero value. The body,
  // if still there, is dropped.
  FfiResult<T> complete(FfiCallStatus* status) {
    assert(status != nullptr);
    retain();
    std::optional<Result<T>> outcome;
    std::unique_ptr<PendingBody<T>> abandoned;
    {
      std::lock_guard<std::mutex> lock(body_mutex_);
      outcome = std::exchange(result_, std::nullopt);
      abandoned = std::move(body_);
    }
    abandoned.reset();
    release();
    if (!outcome) {
      status->code = kCallCancelled;
      status->error_buf = kEmptyFfiBuffer;
      return zero();
    }
    if (!outcome->ok()) {
      set_unexpected_error(status, outcome->error());
      return zero();
    }
    if constexpr (std::is_void_v<T>) {
      return;
    } else if constexpr (std::is_same_v<T, OwnedBuffer>) {
      return std::move(*outcome).value().release();
    } else {
      return std::move(*outcome).value();
    }
  }

 private:
  static FfiResult<T> zero() {
    if constexpr (!std::is_void_v<T>) return FfiResult<T>{};
  }

  bool advance(const Waker& waker) override {
    if (result_.has_value() || !body_) return true;
    Poll<T> step;
    try {
      step = body_->poll(waker);
    } catch (...) {
      step = Result<T>(fail(current_fault_text()));
    }
    if (!step) return false;
    result_ = std::move(step);
    body_.reset();
    return true;
  }

  void drop_body_and_result() override {
    body_.reset();
    result_.reset();
  }

  void cancel_body() override {
    if (body_) body_->cancelled();
  }

  std::unique_ptr<PendingBody<T>> body_;
  std::optional<Result<T>> result_;
};

// Creates the record for `body` with one reference, the handle's, and returns the handle. The body
// does not run until the first poll. May throw (the record's allocation): exports start their
// calls through `start_guarded_call`.
template <typename T>
FfiFutureHandle start_pending_call(std::unique_ptr<PendingBody<T>> body) {
  return (new PendingCall<T>(std::move(body)))->handle();
}

// A call that completes at its first poll with code 2 and `error`. The record is one small
// allocation; when even that fails there is no handle to give and the process stops.
template <typename T>
FfiFutureHandle start_failed_call(Error error) noexcept {
  return (new PendingCall<T>(Result<T>(std::move(error))))->handle();
}

// How every asynchronous export starts its call, under the fault rule. `start` takes the export's
// arguments over and returns the call's body, or an error for arguments that do not decode. An
// error, or anything thrown while starting (by `start` or by the record's allocation), gives a
// call that completes at its first poll with code 2 and the error's or the fault's text; nothing
// thrown reaches the host. A forced unwind passes through. Take every argument over (buffers,
// object references) before anything that may throw, so that a fault releases them.
template <typename T, typename Start>
FfiFutureHandle start_guarded_call(Start&& start) {
  Error failure;
  try {
    Result<std::unique_ptr<PendingBody<T>>> body = start();
    if (body.ok()) return start_pending_call<T>(std::move(body).value());
    failure = std::move(body).take_error();
  } catch (...) {
    try {
      failure = Error{current_fault_text()};
    } catch (const std::bad_alloc&) {
      failure = Error{std::string(kUnknownPanicText)};
    }
  }
  return start_failed_call<T>(std::move(failure));
}

// The export bodies. poll, cancel and free behave alike for every result family.
void poll_pending_call(FfiFutureHandle handle, FfiFutureContinuation continuation, uint64_t data);
void cancel_pending_call(FfiFutureHandle handle);
void free_pending_call(FfiFutureHandle handle);
template <typename T>
FfiResult<T> complete_pending_call(FfiFutureHandle handle, FfiCallStatus* status) {
  return PendingCall<T>::from_handle(handle)->complete(status);
}

// A body made of a callable `Poll<T>(const Waker&)`.
template <typename T, typename Step>
class FunctionBody final : public PendingBody<T> {
 public:
  explicit FunctionBody(Step step) : step_(std::move(step)) {}
  Poll<T> poll(const Waker& waker) override { return step_(waker); }

 private:
  Step step_;
};

template <typename T, typename Step>
std::unique_ptr<PendingBody<T>> make_body(Step step) {
  return std::make_unique<FunctionBody<T, Step>>(std::move(step));
}

// A body that finishes on its first poll with `outcome` (for instance an argument that did not
// decode: code 2 and "Failed to convert arg ...").
template <typename T>
std::unique_ptr<PendingBody<T>> ready_body(Result<T> outcome) {
  return make_body<T>([held = std::optional<Result<T>>(std::move(outcome))](const Waker&) mutable -> Poll<T> {
    return std::exchange(held, std::nullopt);
  });
}

}  // namespace tovi::bindings
