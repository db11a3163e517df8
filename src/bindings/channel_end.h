// Channels between two threads (a one-shot reply slot, a request queue): a state shared by a
// sending end and a receiving end.
//
// An end closes its side exactly once, when it is destroyed or when a move assignment replaces
// it; a moved-from or default-made end is empty and closes nothing. `End` (the derived end)
// supplies `static void close(State&)`, called with the state it held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "bindings/brief_spin.h"

namespace tovi::bindings {

// What every channel's state has: a mutex over the whole state, a condition signalled when the
// receiver may go on, and whether each end has gone. `settled` is set, under the mutex, whenever
// the receiver would go on (something arrived, or the sender went) and cleared when that is no
// longer so: a hint that a receiver may read without the mutex while it spins before it sleeps
// (see BriefSpin); the fields under the mutex stay the truth.
struct ChannelState {
  std::mutex mutex;
  std::condition_variable changed;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::atomic<bool> settled{false};

  // The sending end has gone: the receiver may go on. Called under the mutex.
  void sender_goes() {
    sender_gone = true;
    settled.store(true, std::memory_order_release);
  }

  // Waits until `ready()` holds under the mutex, spinning briefly first while this thread's
  // recent waits of this kind (`history`) were short; returns holding the mutex.
  template <typename Ready>
  std::unique_lock<std::mutex> wait_until(SpinHistory& history, Ready&& ready) {
    BriefSpin spin(history);
    spin.until([this] { return settled.load(std::memory_order_acquire); });
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, std::forward<Ready>(ready));
    spin.done();
    return lock;
  }
};

template <typename State, typename End>
class ChannelEnd {
 public:
  ChannelEnd() = default;
  explicit ChannelEnd(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ChannelEnd(ChannelEnd&&) noexcept = default;
  ChannelEnd& operator=(ChannelEnd&& other) noexcept {
    if (this != &other) {
      close_side();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelEnd(const ChannelEnd&) = delete;
  ChannelEnd& operator=(const ChannelEnd&) = delete;
  ~ChannelEnd() { close_side(); }

 protected:
  // The channel's state; only for an end that is not empty.
  State& shared() const { return *state_; }

  // Closes this side now; the end is empty afterwards.
  void close_side() {
    if (std::shared_ptr<State> state = std::move(state_)) End::close(*state);
  }

  std::shared_ptr<State> state_;
};

}  // namespace tovi::bindings
