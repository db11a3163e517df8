// The start-up skeleton of the agent and workflow workers: the thread that owns a worker's
// start-up bundle, and the life of the state the worker keeps while it serves.
//
// A worker's config has a `requests` member, the receiving end of its request queue; its state
// has a `config` member holding that config.
#pragma once

#include <memory>
#include <utility>

#include "base/result.h"
#include "base/thread.h"
#include "bindings/request_queue.h"

namespace tovi::bindings {

// Makes the worker's request queue, puts the receiving end into `config.requests` and starts a
// detached thread running `run(std::move(config))`. The bundle moves into the thread's body; when
// no thread starts, it is released here (with every handler and reference it holds) and the
// failure is "failed to spawn thread: {}" with the system's error. Returns the sending end.
template <typename Request, typename Config, typename Run>
Result<RequestSender<Request>> start_worker_thread(Config config, Run run) {
  auto [sender, receiver] = make_request_queue<Request>();
  config.requests = std::move(receiver);
  Status started = spawn_detached([config = std::make_shared<Config>(std::move(config)), run]() mutable {
    Config owned = std::move(*config);
    config.reset();
    run(std::move(owned));
  });
  if (!started) return fail("failed to spawn thread: " + started.error());
  return std::move(sender);
}

// Runs `serve(state)` for the worker's whole life and then destroys the state. The state lives on
// the heap so that a thread ended from outside can leave it to the process untouched.
//
// Set-up and every request are served under guards of their own, so what leaves `serve` is either
// the forced unwind of a thread ended from outside (the host shutting down inside a host call or a
// continuation) or a fault outside those guards (out of memory while receiving a request,
// releasing host objects or tearing down). Nothing of the worker may call or wake the host any
// more: the state is left as it is, the queue is abandoned so that later sends fail, and the
// exception goes on. A forced unwind then ends the thread; anything else finds no handler above
// the thread's body and stops the process.
template <typename State, typename Serve>
void serve_worker_state(std::unique_ptr<State> owned, Serve&& serve) {
  State* state = owned.release();
  try {
    serve(*state);
  } catch (...) {
    state->config.requests.abandon();
    throw;
  }
  delete state;
}

}  // namespace tovi::bindings
