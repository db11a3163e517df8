// One-shot reply slot: carries one value from one sender to one receiver across threads.
//
// The receiver either waits inside a pending call (poll with the call's `Waker`; the sender's send
// or release wakes it) or blocks its thread (`wait`). The value, the closed flags and the stored
// waker live under one mutex, so a send that races a poll is never lost: either the poll sees the
// value or the send sees the waker. Wakes happen after the mutex is released.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "bindings/brief_spin.h"
#include "bindings/channel_end.h"
#include "bindings/pending_call.h"

namespace tovi::bindings {

// What the receiver learned: the value, or absent when the sender was released without sending.
template <typename T>
struct Received {
  std::optional<T> value;
};

template <typename T>
struct OneShotState : ChannelState {
  std::optional<T> value;
  Waker waker;
};

template <typename T>
class OneShotSender : public ChannelEnd<OneShotState<T>, OneShotSender<T>> {
 public:
  using ChannelEnd<OneShotState<T>, OneShotSender<T>>::ChannelEnd;

  // Puts the value into the slot and wakes the receiver. Fails (false) when the receiver is gone;
  // the value is then dropped here. The sender is used up either way.
  bool send(T value) && {
    std::shared_ptr<OneShotState<T>> state = std::move(this->state_);
    if (!state) return false;
    Waker waker;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->receiver_gone) return false;
      state->value.emplace(std::move(value));
      state->sender_goes();
      waker = std::move(state->waker);
    }
    state->changed.notify_all();
    waker.wake_and_drop();
    return true;
  }

 private:
  friend class ChannelEnd<OneShotState<T>, OneShotSender<T>>;

  // Released without a send: the receiver learns that no value will come.
  static void close(OneShotState<T>& state) {
    Waker waker;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.sender_goes();
      waker = std::move(state.waker);
    }
    state.changed.notify_all();
    waker.wake_and_drop();
  }
};

template <typename T>
class OneShotReceiver : public ChannelEnd<OneShotState<T>, OneShotReceiver<T>> {
 public:
  using ChannelEnd<OneShotState<T>, OneShotReceiver<T>>::ChannelEnd;

  // Nothing while the slot is open and empty (`waker` is kept and woken on send or release);
  // otherwise what arrived. After the value has been taken once, later polls see the slot closed.
  std::optional<Received<T>> poll(const Waker& waker) {
    Waker replaced;
    std::lock_guard<std::mutex> lock(this->shared().mutex);
    if (auto done = take_locked()) return done;
    if (!this->shared().waker.same_call(waker)) {
      replaced = std::move(this->shared().waker);
      this->shared().waker = waker;
    }
    return std::nullopt;
  }

  // Blocks the calling thread until the value arrives or the sender is released (spinning
  // briefly first while this thread's recent waits for replies were short).
  std::optional<T> wait() {
    OneShotState<T>& state = this->shared();
    std::unique_lock<std::mutex> lock =
        state.wait_until(reply_waits(), [&] { return state.value.has_value() || state.sender_gone; });
    return take_locked()->value;
  }

 private:
  std::optional<Received<T>> take_locked() {
    if (this->shared().value) {
      return Received<T>{std::exchange(this->shared().value, std::nullopt)};
    }
    if (this->shared().sender_gone) return Received<T>{std::nullopt};
    return std::nullopt;
  }

  friend class ChannelEnd<OneShotState<T>, OneShotReceiver<T>>;

  // The receiver is gone: later sends fail; a value never taken and the stored waker are dropped
  // after the mutex is released.
  static void close(OneShotState<T>& state) {
    Waker waker;
    std::optional<T> unread;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.receiver_gone = true;
      waker = std::move(state.waker);
      unread = std::exchange(state.value, std::nullopt);
    }
  }
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto state = std::make_shared<OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace tovi::bindings
