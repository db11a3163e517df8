#include "bindings/host_call.h"

#include <cxxabi.h>

#include <new>
#include <vector>

namespace tovi::bindings {
namespace {

struct QueuedRelease {
  HostRelease release;
  uint64_t handle;
};

thread_local bool t_ending = false;
thread_local std::vector<QueuedRelease>* t_queue = nullptr;

}  // namespace

bool thread_ending() { return t_ending; }

void mark_thread_ending() { t_ending = true; }

// The handler binds no object for a forced unwind, which the null-reference check would report.
__attribute__((no_sanitize("null"))) void rethrow_noting_thread_end() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    t_ending = true;
    throw;
  }
}

void release_host_handle(HostRelease release, uint64_t handle) noexcept {
  if (t_ending) return;
  if (t_queue != nullptr) {
    try {
      t_queue->push_back(QueuedRelease{release, handle});
    } catch (const std::bad_alloc&) {
      // No room to queue it: the handle stays with the host.
    }
    return;
  }
  release(handle);
}

void flush_host_releases() {
  std::vector<QueuedRelease>* queue = t_queue;
  if (queue == nullptr) return;
  // A release may queue further ones (a host object freed by the host's free may hold others).
  for (size_t i = 0; i < queue->size(); ++i) {
    if (t_ending) break;
    QueuedRelease next = (*queue)[i];
    call_host([&] { next.release(next.handle); });
  }
  queue->clear();
}

HostReleaseScope::HostReleaseScope() { t_queue = new std::vector<QueuedRelease>(); }

HostReleaseScope::~HostReleaseScope() {
  delete t_queue;
  t_queue = nullptr;
}

}  // namespace tovi::bindings
