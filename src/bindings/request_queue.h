// The request queue of a worker: unbounded, first in first out, one sending end and one receiving
// end, safe to use from two threads.
//
// Sending never blocks; it fails only when the receiving end is gone, and then gives the item back.
// Receiving blocks until an item is there; once the sending end is gone and nothing is left it
// reports the queue closed. When the receiving end goes, items still queued are released on that
// thread (or, by `abandon`, left to the process).
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "bindings/brief_spin.h"
#include "bindings/channel_end.h"

namespace tovi::bindings {

template <typename T>
struct RequestQueueState : ChannelState {
  std::deque<T> items;
};

template <typename T>
class RequestSender : public ChannelEnd<RequestQueueState<T>, RequestSender<T>> {
 public:
  using ChannelEnd<RequestQueueState<T>, RequestSender<T>>::ChannelEnd;

  // Queues the item; gives it back when the receiving end is gone (or this end is empty).
  std::optional<T> try_send(T item) {
    if (!this->state_) return item;
    RequestQueueState<T>& state = this->shared();
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (state.receiver_gone) return item;
      state.items.push_back(std::move(item));
      state.settled.store(true, std::memory_order_release);
    }
    state.changed.notify_one();
    return std::nullopt;
  }

 private:
  friend class ChannelEnd<RequestQueueState<T>, RequestSender<T>>;

  static void close(RequestQueueState<T>& state) {
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.sender_goes();
    }
    state.changed.notify_one();
  }
};

template <typename T>
class RequestReceiver : public ChannelEnd<RequestQueueState<T>, RequestReceiver<T>> {
 public:
  using ChannelEnd<RequestQueueState<T>, RequestReceiver<T>>::ChannelEnd;

  // The next item in send order, waiting for one (spinning briefly first while this thread's
  // waits for requests were short); nothing once the queue is closed and empty.
  std::optional<T> receive() {
    if (!this->state_) return std::nullopt;
    RequestQueueState<T>& state = this->shared();
    std::unique_lock<std::mutex> lock =
        state.wait_until(request_waits(), [&] { return !state.items.empty() || state.sender_gone; });
    if (state.items.empty()) return std::nullopt;
    T item = std::move(state.items.front());
    state.items.pop_front();
    if (state.items.empty() && !state.sender_gone) state.settled.store(false, std::memory_order_relaxed);
    return item;
  }

  // The receiving end goes without releasing what is still queued: later sends fail, and the
  // queued items are never released (for a thread that must not run their destructors).
  void abandon() {
    std::shared_ptr<RequestQueueState<T>> state = std::move(this->state_);
    if (!state) return;
    std::lock_guard<std::mutex> lock(state->mutex);
    state->receiver_gone = true;
    if (!state->items.empty()) new std::deque<T>(std::move(state->items));
  }

 private:
  friend class ChannelEnd<RequestQueueState<T>, RequestReceiver<T>>;

  // Items still queued are released here, after the mutex is let go.
  static void close(RequestQueueState<T>& state) {
    std::deque<T> left;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.receiver_gone = true;
      left.swap(state.items);
    }
  }
};

template <typename T>
std::pair<RequestSender<T>, RequestReceiver<T>> make_request_queue() {
  auto state = std::make_shared<RequestQueueState<T>>();
  return {RequestSender<T>(state), RequestReceiver<T>(state)};
}

}  // namespace tovi::bindings
