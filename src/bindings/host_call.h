// Calling into the host from library threads, safely while the host is shutting down.
//
// A host runtime that is shutting down may end a thread that calls into it (the Python
// interpreter does so with a forced unwind, `abi::__forced_unwind`, raised inside the callback).
// Such an unwind must pass through, and nothing on its way may call the host again: a second
// forced unwind started inside a destructor would stop the process. Hence three rules:
// - every call into the host goes through `call_host`, which marks the thread as ending when a
//   forced unwind comes out of the host and lets it pass;
// - on a thread that is ending, objects that would call the host when they go (callback
//   proxies, reply slots) call nothing and are left to the process;
// - on agent worker threads, releases of host handles are never made from destructors: a
//   destructor only queues the release (`release_host_handle`) and the worker makes the queued
//   releases from plain code (`flush_host_releases`) at points where an unwind may pass.
#pragma once

#include <cstdint>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace tovi::bindings {

// True once a forced unwind came out of a host call on this thread.
bool thread_ending();
void mark_thread_ending();

// Rethrows the exception being handled, marking the thread as ending when it is a forced unwind.
// Call only from inside a catch-all block.
[[noreturn]] void rethrow_noting_thread_end();

// Under AddressSanitizer: clears the poisoning of the stack below the current frame, left behind by
// frames that an unwind abandoned without returning through them (as a throw does). Call it first
// in a handler, before anything else uses that stack again. Elsewhere it does nothing.
inline void forget_abandoned_frames() {
#if defined(__SANITIZE_ADDRESS__)
  __asan_handle_no_return();
#endif
}

// Marks a function or lambda whose frame holds a call into the host. A host that ends the thread
// inside that call abandons the frame; AddressSanitizer would keep the frame's stack poisoning and
// then report whatever later runs on that stack, so such frames carry no poisoning.
#define TOVI_HOST_CALL_FRAME __attribute__((no_sanitize_address))

// Calls `call()` (which calls the host) and returns what it returns. A forced unwind out of it
// marks the thread as ending and passes through.
template <typename Call>
decltype(auto) call_host(Call&& call) {
  try {
    return std::forward<Call>(call)();
  } catch (...) {
    forget_abandoned_frames();
    rethrow_noting_thread_end();
  }
}

// Gives one host handle back through `release` (which reads the interface's current table). On a
// thread that is ending nothing happens; on a thread inside a `HostReleaseScope` the release is
// queued for `flush_host_releases`; elsewhere it is made at once.
using HostRelease = void (*)(uint64_t handle);
void release_host_handle(HostRelease release, uint64_t handle) noexcept;

// Makes every release queued on this thread, in the order queued. May let a forced unwind pass.
void flush_host_releases();

// While one exists on a thread, host releases on that thread are queued. Worker threads hold one
// for their whole life. Releases still queued when it goes are dropped.
class HostReleaseScope {
 public:
  HostReleaseScope();
  ~HostReleaseScope();
  HostReleaseScope(const HostReleaseScope&) = delete;
  HostReleaseScope& operator=(const HostReleaseScope&) = delete;
};

}  // namespace tovi::bindings
