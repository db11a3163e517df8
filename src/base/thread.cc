/*
 * Starts detached worker threads with a fixed stack size. The body is boxed on the heap and handed
 * to run_body, which takes ownership of it and frees it after running.
 */
#include "base/thread.h"

#include <pthread.h>

#include <memory>

#include "base/os_error.h"

namespace tovi {
namespace {

void* run_body(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

Status spawn_detached(std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* boxed = new std::function<void()>(std::move(body));
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &run_body, boxed);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The box is freed here only when no thread started; otherwise run_body deletes it.
    delete boxed;
    return Error{os_error_text(rc)};
  }
  return ok_status();
}

}  // namespace tovi
