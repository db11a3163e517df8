/*
 * Runs the workflow worker thread from set-up to exit. `run_workflow_worker` wraps the config in a
 * heap `WorkerState`, and `run_worker` calls `set_up`. `set_up` fills a builder from the agents'
 * registrations and the task and workflow texts, builds the engine and publishes its read side.
 * The queue is then served one request at a time until `receive` yields nothing. Any set-up
 * failure, including a thrown exception, switches to `drain_workflow_requests`, which answers
 * every request with the error.
 */
#include "bindings/workflow_worker.h"

#include <filesystem>
#include <memory>
#include <utility>

#include "base/white_space.h"
#include "bindings/call_status.h"
#include "bindings/serve_workflow_request.h"
#include "bindings/workflow_agent_executor.h"
#include "bindings/worker_thread.h"
#include "core/agent/run_outcome.h"
#include "core/workflow/workflow_documents.h"
#include "core/workflow/workflow_request.h"
#include "core/workflow/workflow_runtime.h"

namespace tovi::bindings {
namespace {

// Gives every set-up failure the same wording through `core::initialization_error_text`.
Error initialization_error(std::string_view text) { return fail(core::initialization_error_text(text)); }

// What a worker keeps for its life (see serve_worker_state).
struct WorkerState {
  WorkflowWorkerConfig config;
  // Filled by `register_agents`, then moved into the executor by `set_up`.
  std::vector<WorkflowRegistration> registrations;
  WorkflowAgentMap agents;
  // Present only during `set_up`, then reset whether or not the build succeeds.
  std::optional<core::WorkflowRuntimeBuilder> builder;
  std::optional<core::WorkflowRuntime> engine;
  // Holds the request being served; reset after each one.
  std::optional<WorkflowWorkerRequest> current;
};

// Reads each agent's registration once and takes the agent over under its id.
Status register_agents(WorkerState& state) {
  // Agents are taken in argument order, so a later agent whose id is already taken fails the whole
  // set-up.
  for (ObjectRef<ToviAgent>& agent : state.config.agents) {
    std::optional<WorkflowRegistration> registration = agent->registration();
    // An early return leaves the remaining references in `config.agents` and the taken ones in
    // `state.agents`, so the state keeps all of them while it drains.
    if (!registration) return fail("Worker error: workflow registration mutex poisoned");
    const std::string& id = registration->agent_id;
    // Only an all-white-space id is rejected. Ids are stored untrimmed, so " a" and "a" are
    // distinct.
    if (trim_white_space(id).empty()) return initialization_error("workflow agent_id cannot be empty.");
    if (state.agents.contains(id)) return initialization_error("duplicate workflow agent_id '" + id + "'.");
    state.agents.emplace(id, std::move(agent));
    state.registrations.push_back(std::move(*registration));
  }
  // Drops the moved-from slots left by the loop.
  state.config.agents.clear();
  return ok_status();
}

Status read_definitions(WorkerState& state) {
  core::WorkflowRuntimeBuilder& builder = *state.builder;
  // Tasks are read before workflows, each list in order, and the first unreadable text stops
  // set-up.
  for (const std::string& text : state.config.tasks_json) {
    Result<core::TaskDefinition> task = core::read_task_document(text);
    if (!task) return initialization_error(task.error());
    builder.with_task(std::move(*task));
  }
  for (const std::string& text : state.config.workflows_json) {
    Result<core::WorkflowDefinition> workflow = core::read_workflow_document(text);
    if (!workflow) return initialization_error(workflow.error());
    builder.with_workflow(std::move(*workflow));
  }
  return ok_status();
}

Status set_up(WorkerState& state) {
  state.builder.emplace();
  if (state.config.workspace_home) state.builder->with_workspace_root(std::filesystem::path(*state.config.workspace_home));
  if (Status registered = register_agents(state); !registered) return registered;
  if (Status read = read_definitions(state); !read) return read;
  // From here the builder owns the registrations and the agent references.
  state.builder->with_task_runner(
      std::make_shared<WorkflowAgentExecutor>(std::move(state.registrations), std::move(state.agents)));
  Result<core::WorkflowRuntime> built = std::move(*state.builder).build();
  // The builder goes now, so after a failed build the executor and its agents are released
  // before draining starts.
  state.builder.reset();
  // The builder is already gone at this point, so a failed build holds no agents while draining.
  if (!built) return initialization_error(built.error());
  state.engine.emplace(std::move(*built));
  // The engine is stored before publishing, so a read side exists only for an engine the worker
  // keeps.
  state.config.shared->publish(std::make_shared<const WorkflowReadSide>(read_side_of(*state.engine)));
  return ok_status();
}

void run_worker(WorkerState& state) {
  Status ready;
  try {
    ready = set_up(state);
  } catch (...) {
    ready = initialization_error(current_fault_text());
  }
  if (!ready) {
    drain_workflow_requests(state.config.requests, ready.error());
    return;
  }
  // `receive` yields nothing once the queue is closed, which ends the loop.
  while ((state.current = state.config.requests.receive())) {
    {
      // The scope covers exactly one request and ends before `current` is reset.
      ServingWork::Scope work(state.config.shared->serving, caller_of(*state.current));
      serve_workflow_request(*state.engine, *state.current);
    }
    state.current.reset();
  }
  // Exit: the receiving end, then the engine (the executor and the agent references with it).
  state.config.requests = RequestReceiver<WorkflowWorkerRequest>();
  state.engine.reset();
}

}  // namespace

void drain_workflow_requests(RequestReceiver<WorkflowWorkerRequest>& requests, std::string_view message) {
  // The error document is built once and sent to every drained request.
  const std::string reply = core::error_json(message);
  while (std::optional<WorkflowWorkerRequest> request = requests.receive()) {
    caller_of(*request).let_go();  // answered unserved: the sender waits for this worker no more
    deliver_workflow_reply(*request, reply);
  }
  requests = RequestReceiver<WorkflowWorkerRequest>();
}

void run_workflow_worker(WorkflowWorkerConfig config) {
  // Makes sure `shared` is non-null when the worker is started without a spawn, since `set_up`
  // publishes through it.
  if (!config.shared) config.shared = std::make_shared<WorkflowWorkerShared>();
  auto owned = std::unique_ptr<WorkerState>(
      new WorkerState{std::move(config), {}, {}, std::nullopt, std::nullopt, std::nullopt});
  serve_worker_state(std::move(owned), [](WorkerState& state) { run_worker(state); });
}

Result<ObjectRef<ToviWorkflowRuntime>> spawn_workflow_worker(WorkflowWorkerConfig config) {
  // The same shared state goes to the worker through `config` and to the returned object.
  auto shared = std::make_shared<WorkflowWorkerShared>();
  config.shared = shared;
  Result<RequestSender<WorkflowWorkerRequest>> sender =
      start_worker_thread<WorkflowWorkerRequest>(std::move(config), &run_workflow_worker);
  // If the thread cannot start, `config` has been given up and the error is returned as is.
  if (!sender) return std::move(sender).take_error();
  return ObjectRef<ToviWorkflowRuntime>::create(std::move(*sender), std::move(shared));
}

}  // namespace tovi::bindings
