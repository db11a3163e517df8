// A fake C host for the callback tables: host objects with scripted answers behind the five
// registered tables, the way a foreign host would implement them (argument buffers freed through
// the library, results and error texts in library buffers), and a driver for pending calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bindings/buffer.h"
#include "bindings/callback_tables.h"
#include "bindings/frame_exports.h"
#include "bindings/records.h"

namespace tovi::bindings::testing {

// One host callback object. Every method call is recorded as "method|arg|arg...".
struct HostObject {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  std::deque<std::string> replies;  // text replies, in order; the default once used up
  std::string default_reply;
  std::optional<std::string> recall_bytes;  // the raw recall result (none: leave out_return alone)
  int8_t status_code = 0;                   // non-zero: the call fails with this code
  std::string error_message;
  int frees = 0;
  // While set, method calls wait until it is cleared (to hold a worker inside a host call).
  bool hold = false;
  // When set, every method call runs it (on the calling worker thread, without this object's
  // mutex) before it answers: a host that calls the library back from inside a callback.
  std::function<void()> before_answer;
  int held = 0;

  std::vector<std::string> take_calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(calls, {});
  }
  int free_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return frees;
  }
  void release_hold() {
    std::lock_guard<std::mutex> lock(mutex);
    hold = false;
    changed.notify_all();
  }
  void wait_until_held() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return held > 0; });
  }
  void wait_for_frees(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return frees >= n; });
  }
};

class FakeHost {
 public:
  static FakeHost& instance() {
    static FakeHost* host = new FakeHost();  // never destroyed: workers may still call it at exit
    return *host;
  }

  // A new object and its handle; the tables are registered on first use.
  std::pair<uint64_t, std::shared_ptr<HostObject>> add() {
    register_tables();
    auto object = std::make_shared<HostObject>();
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t handle = next_++;
    objects_[handle] = object;
    return {handle, object};
  }

  std::shared_ptr<HostObject> get(uint64_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second;
  }

  static void register_tables() {
    tovi_py_fn_init_callback_vtable_tovillmhandler(&kLlm);
    tovi_py_fn_init_callback_vtable_tovitoolhandler(&kTool);
    tovi_py_fn_init_callback_vtable_tovimemoryhandler(&kMemory);
    tovi_py_fn_init_callback_vtable_tovistephandler(&kStep);
    tovi_py_fn_init_callback_vtable_toviagentloophandler(&kLoop);
  }

 private:
  static std::string text(FfiBuffer buffer) {
    Result<OwnedBuffer> owned = OwnedBuffer::take(buffer);
    return owned ? std::string(owned->bytes()) : std::string("<broken buffer>");
  }

  static FfiBuffer library_buffer(const std::string& bytes) { return OwnedBuffer::copy_of(bytes)->release(); }

  // Records the call, waits while held, and answers: a failure status, or `answer(object)`.
  template <typename Answer>
  static void call(uint64_t handle, std::string record, FfiCallStatus* status, Answer answer) {
    std::shared_ptr<HostObject> object = instance().get(handle);
    std::unique_lock<std::mutex> lock(object->mutex);
    object->calls.push_back(std::move(record));
    ++object->held;
    object->changed.notify_all();
    object->changed.wait(lock, [&] { return !object->hold; });
    if (std::function<void()> hook = object->before_answer) {
      lock.unlock();
      hook();
      lock.lock();
    }
    if (object->status_code != 0) {
      status->code = object->status_code;
      status->error_buf = library_buffer(object->error_message);
      return;
    }
    answer(*object);
  }

  static void text_answer(HostObject& object, FfiBuffer* out) {
    std::string reply = object.default_reply;
    if (!object.replies.empty()) {
      reply = std::move(object.replies.front());
      object.replies.pop_front();
    }
    *out = library_buffer(reply);
  }

  static void free_object(uint64_t handle) {
    std::shared_ptr<HostObject> object = instance().get(handle);
    std::lock_guard<std::mutex> lock(object->mutex);
    ++object->frees;
    object->changed.notify_all();
  }
  static uint64_t clone_object(uint64_t handle) { return handle; }

  static void complete(uint64_t handle, FfiBuffer model, FfiBuffer messages, FfiBuffer tools, FfiBuffer* out,
                       FfiCallStatus* status) {
    std::string record = "complete|" + text(model) + "|" + text(messages) + "|" + text(tools);
    call(handle, std::move(record), status, [&](HostObject& object) { text_answer(object, out); });
  }
  static void execute(uint64_t handle, FfiBuffer name, FfiBuffer args, FfiBuffer agent_dir, FfiBuffer workspace_dir,
                      FfiBuffer sessions_dir, FfiBuffer* out, FfiCallStatus* status) {
    std::string record = "execute|" + text(name) + "|" + text(args) + "|" + text(agent_dir) + "|" +
                         text(workspace_dir) + "|" + text(sessions_dir);
    call(handle, std::move(record), status, [&](HostObject& object) { text_answer(object, out); });
  }
  static void record(uint64_t handle, FfiBuffer name, FfiBuffer key, FfiBuffer user, FfiBuffer assistant, void*,
                     FfiCallStatus* status) {
    std::string line = "record|" + text(name) + "|" + text(key) + "|" + text(user) + "|" + text(assistant);
    call(handle, std::move(line), status, [](HostObject&) {});
  }
  static void recall(uint64_t handle, FfiBuffer name, FfiBuffer key, FfiBuffer query, uint32_t limit,
                     FfiBuffer* out, FfiCallStatus* status) {
    std::string line = "recall|" + text(name) + "|" + text(key) + "|" + text(query) + "|" + std::to_string(limit);
    call(handle, std::move(line), status, [&](HostObject& object) {
      if (object.recall_bytes) *out = library_buffer(*object.recall_bytes);
    });
  }
  static void flush(uint64_t handle, FfiBuffer name, FfiBuffer key, void*, FfiCallStatus* status) {
    call(handle, "flush|" + text(name) + "|" + text(key), status, [](HostObject&) {});
  }
  static void consolidate(uint64_t handle, FfiBuffer name, FfiBuffer key, void*, FfiCallStatus* status) {
    call(handle, "consolidate|" + text(name) + "|" + text(key), status, [](HostObject&) {});
  }
  static void on_step(uint64_t handle, FfiBuffer step, void*, FfiCallStatus* status) {
    Result<OwnedBuffer> owned = OwnedBuffer::take(step);
    Result<ToviExecutionStep> read = read_top_level(owned->bytes(), read_execution_step);
    std::string line = "on_step|" + std::to_string(read->index) + "|" + read->phase + "|" + read->kind + "|" +
                       read->detail;
    call(handle, std::move(line), status, [](HostObject&) {});
  }
  static void run(uint64_t handle, FfiBuffer request, FfiBuffer* out, FfiCallStatus* status) {
    call(handle, "run|" + text(request), status, [&](HostObject& object) { text_answer(object, out); });
  }

  static inline const ToviLlmHandlerVTable kLlm{&free_object, &clone_object, &complete};
  static inline const ToviToolHandlerVTable kTool{&free_object, &clone_object, &execute};
  static inline const ToviMemoryHandlerVTable kMemory{&free_object, &clone_object, &record,
                                                      &recall,      &flush,        &consolidate};
  static inline const ToviStepHandlerVTable kStep{&free_object, &clone_object, &on_step};
  static inline const ToviAgentLoopHandlerVTable kLoop{&free_object, &clone_object, &run};

  std::mutex mutex_;
  std::map<uint64_t, std::shared_ptr<HostObject>> objects_;
  uint64_t next_ = 1000;
};

// Drives a pending call of the buffer family to its end from the calling thread, waiting for wakes.
struct PendingOutcome {
  int8_t code = 0;
  std::string bytes;  // the result, or the error text
};

class PendingDriver {
 public:
  static PendingOutcome finish(uint64_t future) { return *finish_within(future, std::chrono::hours(24)); }

  // As `finish`, giving up after `limit`: the call is then freed (which answers its stored
  // continuation at once) and nothing comes back.
  static std::optional<PendingOutcome> finish_within(uint64_t future, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    PendingDriver driver(future);
    for (;;) {
      driver.poll();
      std::optional<int8_t> code = driver.woken(deadline);
      if (!code) {
        ffi_tovi_py_future_free_buffer(future);
        return std::nullopt;
      }
      if (*code == kFutureReady) break;
    }
    return driver.complete_and_free();
  }

  // Step by step, for a test that acts between the polls of one call.
  explicit PendingDriver(uint64_t future) : future_(future) {}

  // Polls the call once; its continuation may come now or later (`woken`).
  void poll() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      code_.reset();
    }
    ffi_tovi_py_future_poll_buffer(future_, &PendingDriver::continuation, reinterpret_cast<uint64_t>(this));
  }

  // The code the last poll's continuation was called with, waiting for it until `deadline`.
  std::optional<int8_t> woken(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return code_.has_value(); });
    return code_;
  }

  // Completes the ready call and frees it.
  PendingOutcome complete_and_free() {
    FfiCallStatus status{kCallSuccess, kEmptyFfiBuffer};
    FfiBuffer result = ffi_tovi_py_future_complete_buffer(future_, &status);
    ffi_tovi_py_future_free_buffer(future_);
    PendingOutcome outcome;
    outcome.code = status.code;
    Result<OwnedBuffer> owned = OwnedBuffer::take(status.code == kCallSuccess ? result : status.error_buf);
    if (owned) outcome.bytes = std::string(owned->bytes());
    return outcome;
  }

 private:
  static void continuation(uint64_t data, int8_t code) {
    auto* self = reinterpret_cast<PendingDriver*>(data);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->code_ = code;
    self->changed_.notify_all();
  }

  uint64_t future_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<int8_t> code_;
};

}  // namespace tovi::bindings::testing
