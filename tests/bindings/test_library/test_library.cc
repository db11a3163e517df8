// A test-only library built beside libtovi_py.so: the same frame, plus a few exports that start
// pending calls with test bodies, echo encoded values through the library's readers and writers,
// and emit log events. The Python tests drive it through the package.
#include <atomic>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/thread.h"
#include "bindings/call_status.h"
#include "bindings/ffi_types.h"
#include "bindings/one_shot.h"
#include "bindings/pending_call.h"
#include "bindings/records.h"
#include "bindings/value_reader.h"
#include "bindings/value_writer.h"

using namespace tovi;
using namespace tovi::bindings;

namespace {

std::atomic<int64_t> g_live_bodies{0};

// Yields the text that arrives through its slot; counts itself while alive.
class SlotBody final : public PendingBody<OwnedBuffer> {
 public:
  explicit SlotBody(OneShotReceiver<std::string> receiver) : receiver_(std::move(receiver)) { ++g_live_bodies; }
  ~SlotBody() override { --g_live_bodies; }
  Poll<OwnedBuffer> poll(const Waker& waker) override {
    auto got = receiver_.poll(waker);
    if (!got) return std::nullopt;
    if (!got->value) return Result<OwnedBuffer>(fail("Worker error: reply channel dropped"));
    return OwnedBuffer::copy_of(*got->value);
  }

 private:
  OneShotReceiver<std::string> receiver_;
};

// A slot whose sending half the host holds through a handle.
struct Gate {
  std::optional<OneShotSender<std::string>> sender;
  std::optional<OneShotReceiver<std::string>> receiver;
};

std::string text_of(FfiBuffer buffer) {
  Result<std::string> text = take_text(buffer);
  return text.ok() ? *text : std::string();
}

template <typename T, typename Read, typename Write>
FfiBuffer echo(FfiBuffer value, FfiCallStatus* status, Read read, Write write) {
  return guarded<FfiBuffer>(status, [&]() -> Result<FfiBuffer> {
    auto lifted = lift_arg("value", value, read);
    if (!lifted) return std::move(lifted).take_error();
    Result<OwnedBuffer> lowered = lower(*lifted, write);
    if (!lowered) return std::move(lowered).take_error();
    return lowered->release();
  });
}

template <typename T>
void write_sequence_of(ValueWriter& w, const std::vector<T>& items, void (*item)(ValueWriter&, const T&)) {
  w.sequence(items, item);
}

}  // namespace

TOVI_EXPORT uint64_t tovi_test_future_ready_buffer(FfiBuffer text) {
  return start_guarded_call<OwnedBuffer>([&] { return ready_body<OwnedBuffer>(OwnedBuffer::copy_of(text_of(text))); });
}

TOVI_EXPORT uint64_t tovi_test_future_failure(FfiBuffer text) {
  return start_guarded_call<OwnedBuffer>(
      [&] { return ready_body<OwnedBuffer>(Result<OwnedBuffer>(fail(text_of(text)))); });
}

TOVI_EXPORT uint64_t tovi_test_future_ready_u8(uint8_t value) {
  return start_guarded_call<uint8_t>([&] { return ready_body<uint8_t>(value); });
}
TOVI_EXPORT uint64_t tovi_test_future_ready_i64(int64_t value) {
  return start_guarded_call<int64_t>([&] { return ready_body<int64_t>(value); });
}
TOVI_EXPORT uint64_t tovi_test_future_ready_f64(double value) {
  return start_guarded_call<double>([&] { return ready_body<double>(value); });
}
TOVI_EXPORT uint64_t tovi_test_future_ready_void() {
  return start_guarded_call<void>([] { return ready_body<void>(Status()); });
}

// Waits for a reply that a worker thread, started at the first poll, sends back.
TOVI_EXPORT uint64_t tovi_test_future_from_thread(FfiBuffer text) {
  class FromThreadBody final : public PendingBody<OwnedBuffer> {
   public:
    explicit FromThreadBody(std::string reply) : reply_(std::move(reply)) {
      auto [tx, rx] = make_one_shot<std::string>();
      sender_ = std::make_shared<OneShotSender<std::string>>(std::move(tx));
      waiting_ = std::make_unique<SlotBody>(std::move(rx));
    }
    Poll<OwnedBuffer> poll(const Waker& waker) override {
      if (sender_) {
        Status started = spawn_detached([sender = std::move(sender_), reply = reply_] { std::move(*sender).send(reply); });
        if (!started) return Result<OwnedBuffer>(std::move(started).take_error());
      }
      return waiting_->poll(waker);
    }

   private:
    std::string reply_;
    std::shared_ptr<OneShotSender<std::string>> sender_;
    std::unique_ptr<SlotBody> waiting_;
  };
  return start_guarded_call<OwnedBuffer>([&]() -> std::unique_ptr<PendingBody<OwnedBuffer>> {
    return std::make_unique<FromThreadBody>(text_of(text));
  });
}

TOVI_EXPORT uint64_t tovi_test_gate_new() {
  auto [tx, rx] = make_one_shot<std::string>();
  auto* gate = new Gate;
  gate->sender.emplace(std::move(tx));
  gate->receiver.emplace(std::move(rx));
  return reinterpret_cast<uint64_t>(gate);
}

// A pending call that waits until the gate is opened or dropped.
TOVI_EXPORT uint64_t tovi_test_future_gate(uint64_t gate) {
  auto* g = reinterpret_cast<Gate*>(gate);
  return start_guarded_call<OwnedBuffer>([&]() -> std::unique_ptr<PendingBody<OwnedBuffer>> {
    auto body = std::make_unique<SlotBody>(std::move(*g->receiver));
    g->receiver.reset();
    return body;
  });
}

// Sends the text through the gate, from the calling thread; false when the call has gone.
TOVI_EXPORT bool tovi_test_gate_open(uint64_t gate, FfiBuffer text) {
  std::unique_ptr<Gate> g(reinterpret_cast<Gate*>(gate));
  return std::move(*g->sender).send(text_of(text));
}

// Releases the gate's sender unsent.
TOVI_EXPORT void tovi_test_gate_drop(uint64_t gate) { delete reinterpret_cast<Gate*>(gate); }

TOVI_EXPORT int64_t tovi_test_live_bodies() { return g_live_bodies.load(); }

// Reads `value` with the library's reader of `kind` and writes it back with the matching writer:
// 1 optional string, 2 sequence of strings, 3 sequence of ToviToolSpec, 4 sequence of
// ToviMemoryEntry, 5 ToviRunResult, 6 ToviExecutionStep.
TOVI_EXPORT FfiBuffer tovi_test_echo(uint32_t kind, FfiBuffer value, FfiCallStatus* status) {
  switch (kind) {
    case 1:
      return echo<std::optional<std::string>>(value, status, read_optional_string,
                                               [](ValueWriter& w, const std::optional<std::string>& v) {
                                                 w.optional(v, write_string);
                                               });
    case 2:
      return echo<std::vector<std::string>>(value, status, read_strings, [](ValueWriter& w, const auto& v) {
        write_sequence_of<std::string>(w, v, write_string);
      });
    case 3:
      return echo<std::vector<ToviToolSpec>>(value, status, read_tool_specs, [](ValueWriter& w, const auto& v) {
        write_sequence_of<ToviToolSpec>(w, v, write_tool_spec);
      });
    case 4:
      return echo<std::vector<ToviMemoryEntry>>(value, status, read_memory_entries,
                                                [](ValueWriter& w, const auto& v) {
                                                  write_sequence_of<ToviMemoryEntry>(w, v, write_memory_entry);
                                                });
    case 5:
      return echo<ToviRunResult>(value, status, read_run_result, write_run_result);
    case 6:
      return echo<ToviExecutionStep>(value, status, read_execution_step, write_execution_step);
    default:
      set_unexpected_error(status, "unknown kind");
      return kEmptyFfiBuffer;
  }
}

// Emits one event the way core code does: level 1 (error) to 5 (trace).
TOVI_EXPORT void tovi_test_emit_log(uint8_t level, FfiBuffer target, FfiBuffer message) {
  std::string target_text = text_of(target);
  std::string message_text = text_of(message);
  log_event(static_cast<LogLevel>(level), target_text, message_text, {{"session_id", "s-1"}, {"iteration", 3}});
}
