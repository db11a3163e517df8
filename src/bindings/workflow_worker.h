// The workflow worker: the one thread behind each `ToviWorkflowRuntime`, on which the workflow
// engine is built and every workflow request is served.
//
// The constructor starts it (`spawn_workflow_worker`) and never waits for it. The worker
// (detached, unnamed, 2 MiB stack, never joined) sets the engine up:
//   1. a builder with the built-in transforms and, when given, the workspace root (as given);
//   2. each agent's workflow registration, copied once, in argument order
//      ("Worker error: workflow registration mutex poisoned",
//       "Initialization error: workflow agent_id cannot be empty.",
//       "Initialization error: duplicate workflow agent_id '{}'.");
//   3. the task texts, then the workflow texts, in order (a later id replaces an earlier one)
//      ("Initialization error: Invalid workflow task JSON: {}", "... workflow definition ...");
//   4. a `WorkflowAgentExecutor` over the agents as the task runner, and the build
//      ("Initialization error: {}" around the build's text).
// It then publishes what the requests that only read need (list workflows, list runs, inspect:
// the object answers those itself from then on) and serves its queue one request at a time, each to
// its end and each as a work asked for by the work that sent it while that work waits for the
// reply (`ServingWork::Scope`; a request given up is served as a call from a host thread), until
// the queue is closed.
// When a step fails it stays and answers every request with {"error": the step's text} until the
// queue closes; the agents it holds are kept until then (a failed build has released them).
//
// A reply wakes the host's pending call from this thread, so a host continuation may run here;
// the worker itself calls no host interface. A configure_workflow made after the worker has read
// an agent's registration never reaches it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bindings/exported_object.h"
#include "bindings/request_queue.h"
#include "bindings/tovi_agent.h"
#include "bindings/tovi_workflow_runtime.h"
#include "bindings/workflow_worker_request.h"
#include "bindings/workflow_worker_shared.h"

namespace tovi::bindings {

// Everything a worker is started with; it owns all of it from then on.
struct WorkflowWorkerConfig {
  RequestReceiver<WorkflowWorkerRequest> requests;  // filled by the spawn
  std::vector<ObjectRef<ToviAgent>> agents;         // one reference each, in argument order
  std::vector<std::string> tasks_json;
  std::vector<std::string> workflows_json;
  std::optional<std::string> workspace_home;
  std::shared_ptr<WorkflowWorkerShared> shared;     // filled by the spawn; the object shares it
};

// Creates the request queue, starts a worker running `run_workflow_worker` with `config` and
// returns the new object. When no thread can be started, `config` is released (its agent
// references with it) and the failure is "failed to spawn thread: {}" with the system's error.
Result<ObjectRef<ToviWorkflowRuntime>> spawn_workflow_worker(WorkflowWorkerConfig config);

// The worker's body.
void run_workflow_worker(WorkflowWorkerConfig config);

// Answers every request with {"error": message} until the queue is closed, then releases the
// receiving end. Each request's sender stops waiting for the worker before its answer is sent.
void drain_workflow_requests(RequestReceiver<WorkflowWorkerRequest>& requests, std::string_view message);

}  // namespace tovi::bindings
