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

namespace tovi::bindings {

template <typename T>
struct RequestQueueState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  bool sender_gone = false;
  bool receiver_gone = false;
};

template <typename T>
class RequestSender {
 public:
  RequestSender() = default;
  explicit RequestSender(std::shared_ptr<RequestQueueState<T>> state) : state_(std::move(state)) {}
  RequestSender(RequestSender&&) noexcept = default;
  RequestSender& operator=(RequestSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~RequestSender() { close(); }

  // Queues the item; gives it back when the receiving end is gone (or this end is empty).
  std::optional<T> try_send(T item) {
    if (!state_) return item;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->receiver_gone) return item;
      state_->items.push_back(std::move(item));
    }
    state_->ready.notify_one();
    return std::nullopt;
  }

 private:
  void close() {
    std::shared_ptr<RequestQueueState<T>> state = std::move(state_);
    if (!state) return;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->sender_gone = true;
    }
    state->ready.notify_one();
  }

  std::shared_ptr<RequestQueueState<T>> state_;
};

template <typename T>
class RequestReceiver {
 public:
  RequestReceiver() = default;
  explicit RequestReceiver(std::shared_ptr<RequestQueueState<T>> state) : state_(std::move(state)) {}
  RequestReceiver(RequestReceiver&&) noexcept = default;
  RequestReceiver& operator=(RequestReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~RequestReceiver() { close(); }

  // The next item in send order, waiting for one; nothing once the queue is closed and empty.
  std::optional<T> receive() {
    if (!state_) return std::nullopt;
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->sender_gone; });
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  // The receiving end goes without releasing what is still queued: later sends fail, and the
  // queued items are never released (for a thread that must not run their destructors).
  void abandon() {
    std::shared_ptr<RequestQueueState<T>> state = std::move(state_);
    if (!state) return;
    std::lock_guard<std::mutex> lock(state->mutex);
    state->receiver_gone = true;
    if (!state->items.empty()) new std::deque<T>(std::move(state->items));
  }

 private:
  void close() {
    std::shared_ptr<RequestQueueState<T>> state = std::move(state_);
    if (!state) return;
    std::deque<T> left;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->receiver_gone = true;
      left.swap(state->items);
    }
  }

  std::shared_ptr<RequestQueueState<T>> state_;
};

template <typename T>
std::pair<RequestSender<T>, RequestReceiver<T>> make_request_queue() {
  auto state = std::make_shared<RequestQueueState<T>>();
  return {RequestSender<T>(state), RequestReceiver<T>(state)};
}

}  // namespace tovi::bindings
