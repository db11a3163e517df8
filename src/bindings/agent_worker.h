// The agent worker: the one thread behind each `ToviAgent`, on which all of the agent's work
// happens.
//
// A constructor builds an `AgentWorkerConfig` and starts the worker (`spawn_agent_worker`, or
// `spawn_agent_worker_basic` for an agent created without handlers); it never waits for it. The
// worker (detached, unnamed, 2 MiB stack, never joined) presents the host's handlers to the core
// as tools, memory stores, a memory router and a model provider, sets up the core `Agent` and then
// serves its queue one request at a time, in send order, until the queue is closed, each as a work
// asked for by the work that sent it while that work waits for the answer (`ServingWork::Scope`
// with the request's sender; a request given up is served as a call from a host thread), so that
// the turn it runs and every host callback of it are works asked for by the sender:
// - a run is driven to its end and its result goes back through the request's reply slot (the
//   request's step callback is released first);
// - a set or clear request replaces the agent's loop (the replaced loop and its host handler are
//   released at once) and answers success.
// A fault while serving one request is contained to it: a run answers the fault's text with no
// steps, a set or clear request the text as its error. When set-up fails, the worker stays and
// answers every request with "Initialization error: {}" (runs as their content, set and clear as
// their error; a set request's handler is released). Every host call of the agent is made on this
// thread; host handles the agent lets go of are given back on it as well.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "bindings/agent_worker_request.h"
#include "bindings/callback_interfaces.h"
#include "bindings/exported_object.h"
#include "bindings/records.h"
#include "bindings/serving_work.h"
#include "bindings/request_queue.h"
#include "bindings/tovi_agent.h"
#include "core/agent/agent.h"

namespace tovi::bindings {

// Everything a worker is started with; it owns all of it from then on.
struct AgentWorkerConfig {
  RequestReceiver<AgentWorkerRequest> requests;  // filled by the spawn
  core::AgentDefinition definition;
  std::optional<std::filesystem::path> workspace_home;
  std::vector<ToviToolSpec> tools;
  std::shared_ptr<ToviToolHandler> tool_handler;
  std::vector<std::string> memories;
  std::shared_ptr<ToviMemoryHandler> memory_handler;
  std::shared_ptr<ToviLlmHandler> llm_handler;
  std::shared_ptr<ServingWork> serving;  // filled by the spawn; the agent object shares it
};

// Creates the request queue, starts a worker running `run_agent_worker` with `config` and
// returns the new agent object (registration: the definition's name, no capabilities). When no
// thread can be started, `config` is released (its handlers with it) and the failure is
// "failed to spawn thread: {}" with the system's error.
Result<ObjectRef<ToviAgent>> spawn_agent_worker(AgentWorkerConfig config);

// The same for an agent without tools, memories or handlers, running `run_agent_worker_basic`.
Result<ObjectRef<ToviAgent>> spawn_agent_worker_basic(core::AgentDefinition definition,
                                                      std::optional<std::filesystem::path> workspace_home);

// The worker bodies. The basic one sets the agent up from its definition and folder alone, which
// always fails for want of a model provider, so it answers every request with that error.
void run_agent_worker(AgentWorkerConfig config);
void run_agent_worker_basic(AgentWorkerConfig config);

// True on an agent worker thread. A worker must not wait for a worker's answer (its own, or
// another's that may be waiting for it), so loop-handler changes made from such a thread are sent
// without waiting for their reply.
bool on_agent_worker_thread();

}  // namespace tovi::bindings
