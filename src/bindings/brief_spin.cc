/*
 * Keeps each thread's two spin histories, one for reply waits and one for request waits, and works
 * out once whether more than one processor is usable.
 */
#include "bindings/brief_spin.h"

#include <sched.h>

#include <thread>

namespace tovi::bindings {

SpinHistory& reply_waits() {
  thread_local SpinHistory history;
  return history;
}

SpinHistory& request_waits() {
  thread_local SpinHistory history;
  return history;
}

bool BriefSpin::several_processors() {
  static const bool several = [] {
    cpu_set_t usable;
    if (sched_getaffinity(0, sizeof(usable), &usable) == 0) return CPU_COUNT(&usable) > 1;
    return std::thread::hardware_concurrency() > 1;
  }();
  return several;
}

}  // namespace tovi::bindings
