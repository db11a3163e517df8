// Pending calls and one-shot reply slots: the scheduler states, the exports of every result family,
// and polls, wakes, cancels and frees coming from several threads at once. Run under
// ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bindings/exported_object.h"
#include "bindings/frame_exports.h"
#include "bindings/one_shot.h"
#include "bindings/pending_call.h"

namespace tovi::bindings {
namespace {

// Records every continuation call: (data, code), in order.
struct alignas(256) Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<uint64_t, int8_t>> calls;

  // Continuation handed to every poll export in these tests, and it may run on whichever thread
  // delivers the code. Clearing the low 8 bits recovers the recorder, which works because
  // alignas(256) leaves those bits zero in its address. The low byte is the tag. Example: a
  // recorder at 0x7f001200 tagged 2 gives data 0x7f001202, which splits back into 0x7f001200 and
  // tag 2.
  static void record(uint64_t data, int8_t code) {
    auto* self = reinterpret_cast<Recorder*>(data & ~uint64_t{0xFF});
    {
      // Calls can arrive from a worker thread while the test thread reads, so every access to
      // calls takes the mutex.
      std::lock_guard<std::mutex> lock(self->mutex);
      self->calls.emplace_back(data & 0xFF, code);
    }
    // Notifies after the lock is released, so a woken wait_for can take the mutex at once.
    self->changed.notify_all();
  }
  // data for poll: this recorder (256-aligned), tagged with a small number to tell continuations apart.
  uint64_t tag(uint64_t n) { return reinterpret_cast<uint64_t>(this) | n; }

  // Returns a copy taken under the lock, so a comparison is not disturbed by a continuation
  // recorded during it.
  std::vector<std::pair<uint64_t, int8_t>> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  // The predicate form also returns at once when n calls were recorded before waiting began, and
  // it rides out spurious wakeups.
  void wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return calls.size() >= n; });
  }
};

using Call = std::pair<uint64_t, int8_t>;
// Short names for the two continuation codes, used in the expected call lists.
constexpr int8_t R = kFutureReady;
constexpr int8_t W = kFutureWake;

// A body that waits on a one-shot slot and yields the text it receives; counts its advances and
// whether it is still alive.
struct BodyProbe {
  // Counts poll calls that reached the body; a test reading 0 here knows the body never ran.
  std::atomic<int> advances{0};
  // Goes to 1 when the body is built and back to 0 when it is destroyed, so tests see the moment
  // the pending call drops it.
  std::atomic<int> alive{0};
};

class SlotBody final : public PendingBody<OwnedBuffer> {
 public:
  SlotBody(OneShotReceiver<std::string> receiver, BodyProbe& probe) : receiver_(std::move(receiver)), probe_(probe) {
    ++probe_.alive;
  }
  ~SlotBody() override { --probe_.alive; }
  // Each call counts an advance, then asks the slot with the waker. An empty result means no
  // answer yet and the waker stays registered. An answer without a value means the sender was
  // released unsent, reported as the failure "sender dropped". Otherwise the text is copied into
  // an owned buffer.
  Poll<OwnedBuffer> poll(const Waker& waker) override {
    ++probe_.advances;
    std::optional<Received<std::string>> got = receiver_.poll(waker);
    if (!got) return std::nullopt;
    if (!got->value) return Result<OwnedBuffer>(fail("sender dropped"));
    return OwnedBuffer::copy_of(*got->value);
  }

 private:
  OneShotReceiver<std::string> receiver_;
  // A reference into the owning SlotCall, which must outlive the body; tests ending with free
  // observe that through alive.
  BodyProbe& probe_;
};

// Bundles a buffer-returning pending call with the sending half of its slot. probe is declared
// before handle, so it exists before the SlotBody that refers to it is built.
struct SlotCall {
  BodyProbe probe;
  // Optional so that send can consume the sender and a test can release it unanswered with
  // reset().
  std::optional<OneShotSender<std::string>> sender;
  FfiFutureHandle handle = 0;

  SlotCall() {
    auto [tx, rx] = make_one_shot<std::string>();
    sender.emplace(std::move(tx));
    handle = start_pending_call<OwnedBuffer>(std::make_unique<SlotBody>(std::move(rx), probe));
  }
  // Consumes and clears the sender, so each SlotCall sends at most once. The result is false once
  // the receiver inside the body is gone, as after free.
  bool send(std::string text) {
    bool sent = std::move(*sender).send(std::move(text));
    sender.reset();
    return sent;
  }
};

// Starts every status as success with an empty buffer, so a test can see whether an export
// overwrote it.
FfiCallStatus fresh_status() { return FfiCallStatus{kCallSuccess, kEmptyFfiBuffer}; }

// Copies the bytes out first, then hands the buffer back through the free export and checks that
// the free reported success. Used for both result buffers and error_buf.
std::string take_bytes(FfiBuffer buffer) {
  std::string bytes(reinterpret_cast<const char*>(buffer.data), buffer.len);
  FfiCallStatus status = fresh_status();
  ffi_tovi_py_buffer_free(buffer, &status);
  EXPECT_EQ(status.code, kCallSuccess);
  return bytes;
}

TEST(PendingCall, BodyFinishingOnFirstPollIsReadyAndCompletes) {
  Recorder rec;
  FfiFutureHandle h = start_pending_call<uint32_t>(ready_body<uint32_t>(7u));
  // A body that is ready on its first advance answers READY before poll returns, which the
  // snapshot on the next line relies on.
  ffi_tovi_py_future_poll_u32(h, &Recorder::record, rec.tag(1));
  EXPECT_EQ(rec.snapshot(), (std::vector<Call>{{1, R}}));
  FfiCallStatus status = fresh_status();
  EXPECT_EQ(ffi_tovi_py_future_complete_u32(h, &status), 7u);
  EXPECT_EQ(status.code, kCallSuccess);
  EXPECT_EQ(status.error_buf.data, nullptr);
  ffi_tovi_py_future_free_u32(h);
}

TEST(PendingCall, WaitingBodyIsWokenFromAnotherThread) {
  Recorder rec;
  SlotCall call;
  // No answer yet, so the continuation is stored rather than called.
  ffi_tovi_py_future_poll_buffer(call.handle, &Recorder::record, rec.tag(1));
  EXPECT_TRUE(rec.snapshot().empty());
  // The send wakes the stored continuation on the worker thread; wait_for is what lets the test
  // thread see that call.
  std::thread worker([&] { EXPECT_TRUE(call.send("done")); });
  rec.wait_for(1);
  worker.join();
  EXPECT_EQ(rec.snapshot(), (std::vector<Call>{{1, W}}));
  // The second poll finds the value and answers READY synchronously.
  ffi_tovi_py_future_poll_buffer(call.handle, &Recorder::record, rec.tag(2));
  EXPECT_EQ(rec.snapshot(), (std::vector<Call>{{1, W}, {2, R}}));
  FfiCallStatus status = fresh_status();
  EXPECT_EQ(take_bytes(ffi_tovi_py_future_complete_buffer(call.handle, &status)), "done");
  EXPECT_EQ(status.code, kCallSuccess);
  EXPECT_EQ(call.probe.alive, 0);  // dropped in the poll that finished it
  ffi_tovi_py_future_free_buffer(call.handle);
}

TEST(PendingCall, WakeDuringTheAdvanceAnswersWakeAtOnce) {
  Recorder rec;
  int advances = 0;
  // In the first advance the body wakes its own waker before returning pending. The poll must then
  // answer WAKE at once instead of storing a continuation nobody would call.
  FfiFutureHandle h = start_pending_call<int64_t>(make_body<int64_t>([&](const Waker& waker) -> Poll<int64_t> {
    if (++advances == 1) {
      waker.wake();  // the answer arrives before the poll stores its continuation
      return std::nullopt;
    }
    return Result<int64_t>(-5);
  }));
  ffi_tovi_py_future_poll_i64(h, &Recorder::record, rec.tag(1));
  EXPECT_EQ(rec.snapshot(), (std::vector<Call>{{1, W}}));
  ffi_tovi_py_future_poll_i64(h, &Recorder::record, rec.tag(2));
  EXPECT_EQ(rec.snapshot(), (std::vector<Call>{{1, W}, {2, R}}));
  FfiCallStatus status = fresh_status();
  EXPECT_EQ(ffi_tovi_py_future_complete_i64(h, &status), -5);
  ffi_tovi_py_future_free_i64(h);
}

TEST(PendingCall, SecondPollWithoutWakeAnswersTheFirstContinuationReady) {
  Recorder rec;
  SlotCall call;
  ffi_tovi_py_future_poll_buffer(call.handle, &Recorder::record, rec.tag(1));
  // Storing the second continuation answers the first one READY, so the host is never left waiting
  // on a replaced continuation.
  ffi_tovi_py_future_poll_buffer(call.handle, &Recorder::record, rec.tag(2));
  EXPECT_EQ(rec.snapshot(), (std::vector<Call>{{1, R}}));
  call.send("x");  // wakes the stored second continuation
  EXPECT_EQ(rec.snapshot(), (std::vector<Call>{{1, R}, {2, W}}));
  ffi_tovi_py_future_free_buffer(call.handle);
}

TEST(PendingCall, CancelWhileWaitingAnswersReadyAndNeverAdvancesAgain) {
  Recorder rec;
  SlotCall call;
  ffi_tovi_py_future_poll_buffer(call.handle, &Recorder::record, rec.tag(1));
  // Cancel answers the stored continuation READY at once and marks the call cancelled.
  ffi_tovi_py_future_cancel_buffer(call.handle);
  EXPECT_EQ(rec.snapshot(), (std::vector<Call>{{1, R}}));
  EXPECT_EQ(call.probe.alive, 1);  // cancel leaves the body in place
  call.send("late");               // a wake after cancel does nothing
  // Polling after cancel answers READY without advancing the body, which is why advances stays at
  // 1.
  ffi_tovi_py_future_poll_buffer(call.handle, &Recorder::record, rec.tag(2));
  EXPECT_EQ(rec.snapshot(), (std::vector<Call>{{1, R}, {2, R}}));
  EXPECT_EQ(call.probe.advances, 1);
  FfiCallStatus status = fresh_status();
  FfiBuffer result = ffi_tovi_py_future_complete_buffer(call.handle, &status);
  EXPECT_EQ(status.code, kCallCancelled);
  EXPECT_EQ(status.error_buf.data, nullptr);
  EXPECT_EQ(result.data, nullptr);
  EXPECT_EQ(result.capacity, 0u);
  ffi_tovi_py_future_free_buffer(call.handle);
}

TEST(PendingCall, CancelAfterTheBodyFinishedKeepsTheOutcome) {
  Recorder rec;
  FfiFutureHandle h = start_pending_call<double>(ready_body<double>(2.5));
  ffi_tovi_py_future_poll_f64(h, &Recorder::record, rec.tag(1));
  // The body already finished in the poll above, so cancel has no effect on its success result.
  ffi_tovi_py_future_cancel_f64(h);
  FfiCallStatus status = fresh_status();
  EXPECT_EQ(ffi_tovi_py_future_complete_f64(h, &status), 2.5);
  EXPECT_EQ(status.code, kCallSuccess);
  ffi_tovi_py_future_free_f64(h);
}

TEST(PendingCall, CancelBeforeTheFirstPollMeansTheBodyNeverRuns) {
  Recorder rec;
  SlotCall call;
  ffi_tovi_py_future_cancel_buffer(call.handle);
  // Cancelled before any poll: the first poll answers READY without running the body.
  ffi_tovi_py_future_poll_buffer(call.handle, &Recorder::record, rec.tag(1));
  EXPECT_EQ(rec.snapshot(), (std::vector<Call>{{1, R}}));
  EXPECT_EQ(call.probe.advances, 0);
  FfiCallStatus status = fresh_status();
  ffi_tovi_py_future_complete_buffer(call.handle, &status);
  EXPECT_EQ(status.code, kCallCancelled);
  ffi_tovi_py_future_free_buffer(call.handle);
}

TEST(PendingCall, FreeWithoutCompleteDropsTheBodyAndLaterWakesDoNothing) {
  Recorder rec;
  SlotCall call;
  ffi_tovi_py_future_poll_buffer(call.handle, &Recorder::record, rec.tag(1));
  // Free answers the stored continuation READY and destroys the body together with the slot
  // receiver.
  ffi_tovi_py_future_free_buffer(call.handle);
  EXPECT_EQ(rec.snapshot(), (std::vector<Call>{{1, R}}));
  EXPECT_EQ(call.probe.alive, 0);
  // The receiver went with the body, so the send fails and no continuation is called.
  EXPECT_FALSE(call.send("nobody listens"));
  EXPECT_EQ(rec.snapshot().size(), 1u);
}

TEST(PendingCall, FreeBeforeTheFirstPollNeverRunsTheBody) {
  SlotCall call;
  // Free before any poll destroys the body without one advance.
  ffi_tovi_py_future_free_buffer(call.handle);
  EXPECT_EQ(call.probe.advances, 0);
  EXPECT_EQ(call.probe.alive, 0);
  EXPECT_FALSE(call.send("x"));
}

TEST(PendingCall, CompleteBeforeTheBodyFinishedAbandonsIt) {
  Recorder rec;
  SlotCall call;
  ffi_tovi_py_future_poll_buffer(call.handle, &Recorder::record, rec.tag(1));
  FfiCallStatus status = fresh_status();
  // Completing while the body still waits yields cancelled and drops the body at once. The
  // continuation stored by the first poll stays pending until free.
  ffi_tovi_py_future_complete_buffer(call.handle, &status);
  EXPECT_EQ(status.code, kCallCancelled);
  EXPECT_EQ(call.probe.alive, 0);
  ffi_tovi_py_future_free_buffer(call.handle);  // answers the stored continuation
  EXPECT_EQ(rec.snapshot(), (std::vector<Call>{{1, R}}));
}

TEST(PendingCall, SecondCompleteYieldsCancelledAndTheEmptyBuffer) {
  Recorder rec;
  SlotCall call;
  call.send("once");
  ffi_tovi_py_future_poll_buffer(call.handle, &Recorder::record, rec.tag(1));
  FfiCallStatus first = fresh_status();
  EXPECT_EQ(take_bytes(ffi_tovi_py_future_complete_buffer(call.handle, &first)), "once");
  FfiCallStatus second = fresh_status();
  // Complete hands the outcome out only once; a second call reports cancelled with an empty
  // buffer.
  FfiBuffer again = ffi_tovi_py_future_complete_buffer(call.handle, &second);
  EXPECT_EQ(second.code, kCallCancelled);
  EXPECT_EQ(again.data, nullptr);
  EXPECT_EQ(again.len, 0u);
  // After complete the body is gone: a later poll is ready at once.
  ffi_tovi_py_future_poll_buffer(call.handle, &Recorder::record, rec.tag(2));
  EXPECT_EQ(rec.snapshot(), (std::vector<Call>{{1, R}, {2, R}}));
  ffi_tovi_py_future_free_buffer(call.handle);
}

TEST(PendingCall, FailuresAndFaultsOfTheBodyCompleteWithCode2) {
  // Each case pairs a body step with the error text the host should receive for it.
  struct Case {
    std::function<Poll<void>(const Waker&)> step;
    const char* text;
  } cases[] = {
      {[](const Waker&) -> Poll<void> { return Result<void>(fail("Failed to convert arg 'response':\nbad")); },
       "Failed to convert arg 'response':\nbad"},
      {[](const Waker&) -> Poll<void> { throw std::runtime_error("boom"); }, "boom"},
      {[](const Waker&) -> Poll<void> { throw 42; }, "Unknown panic!"},
  };
  // The three cases are a returned failure, a thrown std::exception (its what() text) and a thrown
  // non-exception value, which becomes "Unknown panic!". All three finish on the first poll with
  // the unexpected-error code.
  for (const auto& c : cases) {
    Recorder rec;
    FfiFutureHandle h = start_pending_call<void>(make_body<void>(c.step));
    ffi_tovi_py_future_poll_void(h, &Recorder::record, rec.tag(1));
    EXPECT_EQ(rec.snapshot(), (std::vector<Call>{{1, R}}));
    FfiCallStatus status = fresh_status();
    ffi_tovi_py_future_complete_void(h, &status);
    EXPECT_EQ(status.code, kCallUnexpectedError);
    // The error text arrives in error_buf, which the host must free, done here by take_bytes.
    EXPECT_EQ(take_bytes(status.error_buf), c.text);
    ffi_tovi_py_future_free_void(h);
  }
}

TEST(PendingCall, EveryNumericFamilyCompletesWithItsValueOrZero) {
  // Generic over one family: T comes from the value, and the three exports are that family's poll,
  // complete and free. The values sit near their type limits, e.g. 250 for u8 and 1<<63 for u64,
  // so a narrowed or sign-changed result would show.
  auto run = [](auto value, auto poll, auto complete, auto free_fn) {
    using T = decltype(value);
    Recorder rec;
    FfiFutureHandle ok = start_pending_call<T>(ready_body<T>(value));
    poll(ok, &Recorder::record, rec.tag(1));
    FfiCallStatus status = fresh_status();
    EXPECT_EQ(complete(ok, &status), value);
    EXPECT_EQ(status.code, kCallSuccess);
    free_fn(ok);
    // A failed body makes complete return T{}, zero for every numeric family, with the error in
    // the status.
    FfiFutureHandle failed = start_pending_call<T>(ready_body<T>(Result<T>(fail("no"))));
    poll(failed, &Recorder::record, rec.tag(2));
    FfiCallStatus failure = fresh_status();
    EXPECT_EQ(complete(failed, &failure), T{});
    EXPECT_EQ(failure.code, kCallUnexpectedError);
    // The error text is not checked here but still taken so its buffer is freed.
    take_bytes(failure.error_buf);
    free_fn(failed);
  };
  run(uint8_t{250}, ffi_tovi_py_future_poll_u8, ffi_tovi_py_future_complete_u8, ffi_tovi_py_future_free_u8);
  run(int8_t{-3}, ffi_tovi_py_future_poll_i8, ffi_tovi_py_future_complete_i8, ffi_tovi_py_future_free_i8);
  run(uint16_t{65000}, ffi_tovi_py_future_poll_u16, ffi_tovi_py_future_complete_u16, ffi_tovi_py_future_free_u16);
  run(int16_t{-300}, ffi_tovi_py_future_poll_i16, ffi_tovi_py_future_complete_i16, ffi_tovi_py_future_free_i16);
  run(uint32_t{4000000000u}, ffi_tovi_py_future_poll_u32, ffi_tovi_py_future_complete_u32,
      ffi_tovi_py_future_free_u32);
  run(int32_t{-70000}, ffi_tovi_py_future_poll_i32, ffi_tovi_py_future_complete_i32, ffi_tovi_py_future_free_i32);
  run(uint64_t{1} << 63, ffi_tovi_py_future_poll_u64, ffi_tovi_py_future_complete_u64, ffi_tovi_py_future_free_u64);
  run(int64_t{-1} << 40, ffi_tovi_py_future_poll_i64, ffi_tovi_py_future_complete_i64, ffi_tovi_py_future_free_i64);
  run(1.5f, ffi_tovi_py_future_poll_f32, ffi_tovi_py_future_complete_f32, ffi_tovi_py_future_free_f32);
  run(-0.25, ffi_tovi_py_future_poll_f64, ffi_tovi_py_future_complete_f64, ffi_tovi_py_future_free_f64);
}

TEST(PendingCall, CancelAndFreeBehaveAlikeThroughEveryFamilyName) {
  using Fn = void (*)(uint64_t);
  // The handle always comes from a buffer call, yet cancel and free under every family name must
  // answer READY and drop the body alike.
  const Fn cancels[] = {ffi_tovi_py_future_cancel_u8,  ffi_tovi_py_future_cancel_i8,  ffi_tovi_py_future_cancel_u16,
                        ffi_tovi_py_future_cancel_i16, ffi_tovi_py_future_cancel_u32, ffi_tovi_py_future_cancel_i32,
                        ffi_tovi_py_future_cancel_u64, ffi_tovi_py_future_cancel_i64, ffi_tovi_py_future_cancel_f32,
                        ffi_tovi_py_future_cancel_f64, ffi_tovi_py_future_cancel_buffer,
                        ffi_tovi_py_future_cancel_void};
  const Fn frees[] = {ffi_tovi_py_future_free_u8,  ffi_tovi_py_future_free_i8,     ffi_tovi_py_future_free_u16,
                      ffi_tovi_py_future_free_i16, ffi_tovi_py_future_free_u32,    ffi_tovi_py_future_free_i32,
                      ffi_tovi_py_future_free_u64, ffi_tovi_py_future_free_i64,    ffi_tovi_py_future_free_f32,
                      ffi_tovi_py_future_free_f64, ffi_tovi_py_future_free_buffer, ffi_tovi_py_future_free_void};
  // 12 is the length of both tables, one entry per family.
  for (size_t i = 0; i < 12; ++i) {
    Recorder rec;
    SlotCall call;
    ffi_tovi_py_future_poll_buffer(call.handle, &Recorder::record, rec.tag(1));
    cancels[i](call.handle);
    EXPECT_EQ(rec.snapshot(), (std::vector<Call>{{1, R}})) << i;
    frees[i](call.handle);
    EXPECT_EQ(call.probe.alive, 0) << i;
  }
}

// An exported object that counts its destructions.
struct Counted final : Exported<Counted> {
  explicit Counted(std::atomic<int>& destroyed) : destroyed_(destroyed) {}
  // Counts destructions through a reference to a counter owned by the test.
  ~Counted() override { ++destroyed_; }
  std::atomic<int>& destroyed_;
};

TEST(PendingCall, TheObjectStaysAliveUntilTheBodyLetsGoOfIt) {
  // Runs once with the body finishing and once with the call freed while it still waits.
  for (bool finish : {true, false}) {
    std::atomic<int> destroyed{0};
    // The host handle holds one reference to the new object.
    FfiObjectHandle host = ObjectRef<Counted>::create(destroyed).into_handle();
    // The host clones, passes the clone into the call and frees its own handle.
    ObjectRef<Counted> passed = ObjectRef<Counted>::adopt(clone_object_handle(host));
    auto [tx, rx] = make_one_shot<int>();
    FfiFutureHandle h = start_pending_call<int32_t>(make_body<int32_t>(
        [object = std::move(passed), rx = std::move(rx)](const Waker& waker) mutable -> Poll<int32_t> {
          auto got = rx.poll(waker);
          if (!got) return std::nullopt;
          // Releases the last reference inside the finishing advance, so destruction happens
          // during that poll, before complete.
          object.reset();  // the body lets go of the object as it finishes
          return Result<int32_t>(*got->value);
        }));
    FfiCallStatus status = fresh_status();
    // Frees only the host's reference; destroyed staying 0 shows the body's clone keeps the
    // object.
    free_object_handle<Counted>(host, &status);
    EXPECT_EQ(destroyed, 0);
    Recorder rec;
    ffi_tovi_py_future_poll_i32(h, &Recorder::record, rec.tag(1));
    if (finish) {
      std::move(tx).send(9);
      ffi_tovi_py_future_poll_i32(h, &Recorder::record, rec.tag(2));
      EXPECT_EQ(destroyed, 1);  // in the poll that finished the body
      EXPECT_EQ(ffi_tovi_py_future_complete_i32(h, &status), 9);
      ffi_tovi_py_future_free_i32(h);
    } else {
      // Freeing the unfinished call destroys the body, and its captured reference with it.
      ffi_tovi_py_future_free_i32(h);
      EXPECT_EQ(destroyed, 1);  // dropped with the body
    }
  }
}

// The host's side of the protocol, on its own thread: poll; on WAKE poll again; on READY complete
// and free.
std::string drive_to_end(FfiFutureHandle handle) {
  // Codes are queued because a continuation may run inside poll on this thread or later on the
  // sending thread. The condition variable lets the loop wait for whichever comes.
  struct Loop {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<int8_t> codes;
    static void on_code(uint64_t data, int8_t code) {
      // data is the Loop address itself, without a tag.
      auto* self = reinterpret_cast<Loop*>(data);
      std::lock_guard<std::mutex> lock(self->mutex);
      self->codes.push_back(code);
      self->changed.notify_all();
    }
  } loop;
  // Each poll is answered by exactly one continuation call, so taking one code per poll keeps the
  // queue in step. WAKE means poll again; READY means the outcome can be completed.
  while (true) {
    ffi_tovi_py_future_poll_buffer(handle, &Loop::on_code, reinterpret_cast<uint64_t>(&loop));
    std::unique_lock<std::mutex> lock(loop.mutex);
    loop.changed.wait(lock, [&] { return !loop.codes.empty(); });
    int8_t code = loop.codes.front();
    loop.codes.pop_front();
    if (code == kFutureReady) break;
  }
  FfiCallStatus status = fresh_status();
  std::string bytes = take_bytes(ffi_tovi_py_future_complete_buffer(handle, &status));
  ffi_tovi_py_future_free_buffer(handle);
  return bytes;
}

// The sender races the host loop. A lost wake would leave drive_to_end waiting forever, and a lost
// value would change the returned text.
TEST(PendingCallThreads, NoWakeIsLostWhenAnswersRaceThePolls) {
  for (int round = 0; round < 300; ++round) {
    SlotCall call;
    std::thread worker([&] { call.send("answer " + std::to_string(round)); });
    EXPECT_EQ(drive_to_end(call.handle), "answer " + std::to_string(round));
    worker.join();
  }
}

TEST(PendingCallThreads, ManyPollingThreadsEachGetTheirContinuationCalledExactlyOnce) {
  constexpr int kThreads = 4;
  constexpr int kPollsPerThread = 200;
  for (int round = 0; round < 20; ++round) {
    std::mutex mutex;
    std::map<uint64_t, int> calls;  // data -> how often its continuation was called
    struct Ctx {
      std::mutex* mutex;
      std::map<uint64_t, int>* calls;
    } ctx{&mutex, &calls};
    // on_code is captureless so it converts to the function-pointer continuation type, so it
    // reaches this round's map through a static pointer. Reassigning it is only sound because all
    // pollers and the free finish before the next round.
    static Ctx* g_ctx;
    g_ctx = &ctx;
    auto on_code = [](uint64_t data, int8_t) {
      std::lock_guard<std::mutex> lock(*g_ctx->mutex);
      ++(*g_ctx->calls)[data];
    };
    SlotCall call;
    std::vector<std::thread> pollers;
    for (int t = 0; t < kThreads; ++t) {
      pollers.emplace_back([&, t] {
        for (int i = 0; i < kPollsPerThread; ++i) {
          // Every poll gets distinct data, t*200+i. Example: thread 2's sixth poll uses 405, so
          // the map counts each continuation on its own.
          ffi_tovi_py_future_poll_buffer(call.handle, on_code, static_cast<uint64_t>(t * kPollsPerThread + i));
        }
      });
    }
    std::thread waker([&] { call.send("x"); });
    for (auto& t : pollers) t.join();
    waker.join();
    ffi_tovi_py_future_free_buffer(call.handle);  // answers the continuation still stored, if any
    std::lock_guard<std::mutex> lock(mutex);
    // All 800 data values must appear exactly once: none lost when replaced, woken or answered at
    // free, and none called twice.
    ASSERT_EQ(calls.size(), static_cast<size_t>(kThreads * kPollsPerThread));
    for (const auto& [data, count] : calls) ASSERT_EQ(count, 1) << "continuation " << data;
  }
}

TEST(PendingCallThreads, CancelAndFreeRacingTheAnswerCallEveryContinuationOnce) {
  for (int round = 0; round < 300; ++round) {
    Recorder rec;
    SlotCall call;
    ffi_tovi_py_future_poll_buffer(call.handle, &Recorder::record, rec.tag(1));
    // The send and the cancel race. Either way the first continuation is called once, either WAKE
    // from the answer or READY from the cancel.
    std::thread worker([&] { call.send("maybe"); });
    std::thread canceller([&] { ffi_tovi_py_future_cancel_buffer(call.handle); });
    canceller.join();
    worker.join();
    // Whatever the race order, the call is now cancelled or finished, so this poll is answered
    // READY at once.
    ffi_tovi_py_future_poll_buffer(call.handle, &Recorder::record, rec.tag(2));
    ffi_tovi_py_future_free_buffer(call.handle);
    auto calls = rec.snapshot();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].first, 1u);  // WAKE when the answer came first, READY when the cancel did
    EXPECT_EQ(calls[1], (Call{2, R}));
  }
  for (int round = 0; round < 300; ++round) {
    Recorder rec;
    SlotCall call;
    ffi_tovi_py_future_poll_buffer(call.handle, &Recorder::record, rec.tag(1));
    std::thread worker([&] { call.send("maybe"); });
    // Free races the send. Exactly one call reaches the stored continuation, and the body is gone
    // afterwards.
    ffi_tovi_py_future_free_buffer(call.handle);
    worker.join();
    EXPECT_EQ(rec.snapshot().size(), 1u);
    EXPECT_EQ(call.probe.alive, 0);
  }
}

TEST(OneShot, BlockingWaitGetsTheValueOrLearnsTheSenderWentAway) {
  auto [tx, rx] = make_one_shot<std::string>();
  // The worker's send unblocks the blocking wait with the value.
  std::thread worker([tx = std::move(tx)]() mutable { std::move(tx).send("reply"); });
  EXPECT_EQ(rx.wait(), std::optional<std::string>("reply"));
  worker.join();

  auto [tx2, rx2] = make_one_shot<std::string>();
  // The sender is moved into a local that is destroyed unsent, so the blocking wait returns an
  // empty optional instead of hanging.
  std::thread dropper([tx = std::move(tx2)]() mutable { auto gone = std::move(tx); });
  EXPECT_EQ(rx2.wait(), std::nullopt);
  dropper.join();
}

TEST(OneShot, ReleasedSenderWakesAPendingCallWhichSeesTheSlotClosed) {
  Recorder rec;
  SlotCall call;
  ffi_tovi_py_future_poll_buffer(call.handle, &Recorder::record, rec.tag(1));
  // Releasing the sender unanswered wakes the stored continuation.
  call.sender.reset();  // released unanswered
  EXPECT_EQ(rec.snapshot(), (std::vector<Call>{{1, W}}));
  // The body's next advance sees the slot closed and fails with "sender dropped", delivered
  // through error_buf.
  ffi_tovi_py_future_poll_buffer(call.handle, &Recorder::record, rec.tag(2));
  FfiCallStatus status = fresh_status();
  ffi_tovi_py_future_complete_buffer(call.handle, &status);
  EXPECT_EQ(status.code, kCallUnexpectedError);
  EXPECT_EQ(take_bytes(status.error_buf), "sender dropped");
  ffi_tovi_py_future_free_buffer(call.handle);
}

TEST(OneShot, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_one_shot<int>();
  { auto gone = std::move(rx); }
  // The receiver was destroyed in the block above, so the send reports failure.
  EXPECT_FALSE(std::move(tx).send(1));
}

}  // namespace
}  // namespace tovi::bindings
