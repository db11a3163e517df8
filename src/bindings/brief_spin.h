// A brief spin before a thread goes to sleep on a channel, while its recent waits were short.
//
// Putting a thread to sleep and waking it again costs tens of microseconds on each side where
// waking an idle processor is dear (virtual machines above all): a workflow task node hands work
// from the workflow worker to the agent worker and back, and each hand-off cost about 50 µs, more
// than the agent's own work on a turn with an instant model. A receiver that looks at its channel
// for a little while before it sleeps takes an answer that comes within that time with no sleep
// and no wake-up call at all (a sender's notify then finds nobody asleep).
//
// The spin stays the exception: it is made only on a machine with more than one processor, only
// when one of this thread's last two waits of the same kind ended within the spin's bound, and
// never for longer than that bound, so a thread that waits for a model's answer, or for work that
// comes seldom, sleeps at once after two long waits; one short wait is enough to spin again. (Two,
// not one: a single long wait, such as the pause between two runs of a workflow, does not make
// the next wait of a quick succession sleep.)
//
// A channel's receiver uses it through `ChannelState::wait_until` (channel_end.h): spin until the
// channel's `settled` hint holds, then lock and wait on the condition as before, and `done()` once
// the wait is over.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tovi::bindings {

// The last two waits of one kind on one thread: how long each took.
struct SpinHistory {
  int64_t last_ns = 0;
  int64_t before_last_ns = 0;
};

// This thread's waits for replies, and its waits for requests.
SpinHistory& reply_waits();
SpinHistory& request_waits();

class BriefSpin {
 public:
  // The longest spin.
  static constexpr int64_t kBoundNs = 300'000;

  explicit BriefSpin(SpinHistory& history) : history_(history), started_(now_ns()) {}

  // Spins until `ready()` holds or the bound is over, when one of the last two waits was short;
  // returns at once otherwise. `ready` must be cheap and safe without the channel's lock.
  template <typename Ready>
  void until(Ready&& ready) {
    if (std::min(history_.last_ns, history_.before_last_ns) > kBoundNs || !several_processors()) return;
    const int64_t end = started_ + kBoundNs;
    for (uint32_t turn = 1;; ++turn) {
      if (ready()) return;
      pause();
      if (turn % 64 == 0 && now_ns() >= end) return;
    }
  }

  // The wait has ended: it is the last one now.
  void done() {
    history_.before_last_ns = history_.last_ns;
    history_.last_ns = now_ns() - started_;
  }

 private:
  static bool several_processors();
  static int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  SpinHistory& history_;
  int64_t started_;
};

}  // namespace tovi::bindings
