/*
 * Runs the thread behind one agent object. It builds the core agent from its configuration,
 * adapting the host's tool, memory and model handlers, then takes requests one at a time and
 * answers each through its reply slot. spawn hands the configuration to start_worker_thread and
 * gives the worker and the new agent object one shared ServingWork. run_worker keeps all
 * per-worker state in a WorkerState handed to serve_worker_state. When set-up fails or throws, the
 * agent stays null and its error text is kept in failure for every later request.
 */
#include "bindings/agent_worker.h"

#include <functional>
#include <map>
#include <utility>

#include "bindings/call_status.h"
#include "bindings/callback_agent_loop_handler.h"
#include "bindings/callback_llm.h"
#include "bindings/callback_memory.h"
#include "bindings/callback_memory_router.h"
#include "bindings/callback_tool.h"
#include "bindings/host_call.h"
#include "bindings/worker_thread.h"
#include "core/agent/callback_agent_loop.h"
#include "core/agent/default_agent_loop.h"
#include "core/agent/run_outcome.h"
#include "json/reader.h"

namespace tovi::bindings {
namespace {

// Set by run_worker on its own thread and never cleared; on_agent_worker_thread reads it.
thread_local bool t_agent_worker = false;

// What a worker keeps for its life (see serve_worker_state).
struct WorkerState {
  // Owns the start-up bundle; set_up drops the handlers from it once adapted, and run_worker
  // empties it at exit.
  AgentWorkerConfig config;
  std::unique_ptr<core::Agent> agent;
  std::string failure;  // the set-up error, when set-up failed
  // The request being served; it is reset before the host releases are flushed, so what it still
  // holds goes first.
  std::optional<AgentWorkerRequest> current;
};

// Sends a reply; it wakes the waiting caller, which may call the host.
template <typename T>
void send_reply(OneShotSender<T>& reply, T value) {
  call_host([&] { (void)std::move(reply).send(std::move(value)); });
}

// The host tools as core tools, by name (a later tool replaces an earlier one of the same name).
Result<core::ToolRegistry> host_tools(const std::vector<ToviToolSpec>& specs,
                                      const std::shared_ptr<ToviToolHandler>& handler) {
  core::ToolRegistry tools;
  // The first spec whose parameters_json does not parse fails the whole registry, with that tool's
  // name in the message.
  for (const ToviToolSpec& tool : specs) {
    Result<json::Value> parameters = json::parse(tool.parameters_json);
    if (!parameters) {
      return fail("Invalid parameters_json for tool '" + tool.name + "': " + parameters.error());
    }
    tools[tool.name] = std::make_shared<CallbackTool>(tool.name, tool.description, std::move(*parameters), handler);
  }
  return tools;
}

core::MemoryManager host_memory(const std::vector<std::string>& names,
                                const std::shared_ptr<ToviMemoryHandler>& handler) {
  std::vector<std::unique_ptr<core::MemoryBackend>> stores;
  stores.reserve(names.size());
  // One CallbackMemory per name, in the order given; the router gets the same list of names.
  for (const std::string& name : names) stores.push_back(std::make_unique<CallbackMemory>(name, handler));
  return core::MemoryManager(std::make_unique<CallbackMemoryRouter>(names), std::move(stores));
}

// Wraps the host's handlers and sets the agent up. The worker's own references to the handlers
// are dropped as soon as the adapters hold theirs.
Status set_up(WorkerState& state, bool basic) {
  AgentWorkerConfig& config = state.config;
  // The basic path uses only the definition and the workspace folder; no handler is adapted.
  if (basic) {
    Result<std::unique_ptr<core::Agent>> agent = core::Agent::from_definition(config.definition, config.workspace_home);
    if (!agent) return fail(core::initialization_error_text(agent.error()));
    state.agent = std::move(*agent);
    return ok_status();
  }
  core::AgentConfig agent_config;
  agent_config.definition = config.definition;
  agent_config.workspace_home = config.workspace_home;
  agent_config.tool_executor = std::make_unique<core::DefaultToolExecutor>();
  if (config.tool_handler) {
    Result<core::ToolRegistry> tools = host_tools(config.tools, config.tool_handler);
    // Cleared even when host_tools failed, so the config no longer holds the tool handler once the
    // error returns.
    config.tool_handler.reset();
    config.tools.clear();
    if (!tools) return fail(core::initialization_error_text(tools.error()));
    agent_config.tools = std::move(*tools);
  }
  if (config.memory_handler) {
    agent_config.memory = host_memory(config.memories, config.memory_handler);
    config.memory_handler.reset();
  }
  // The names are cleared whether or not a memory handler was given.
  config.memories.clear();
  if (config.llm_handler) {
    // The handler is moved into the adapter, so the config's pointer is left empty without a
    // reset.
    agent_config.llm = std::make_unique<CallbackLlm>(config.definition.model, std::move(config.llm_handler));
  }
  Result<std::unique_ptr<core::Agent>> agent = core::Agent::create(std::move(agent_config));
  if (!agent) return fail(core::initialization_error_text(agent.error()));
  state.agent = std::move(*agent);
  return ok_status();
}

void serve_run(WorkerState& state, AgentRunRequest& run) {
  core::AgentRunResult result;
  // A null agent means set-up failed; the run fails with the stored set-up error as its content.
  if (!state.agent) {
    result.content = state.failure;
    result.outcome = core::RunOutcome::Failed;
  } else {
    try {
      // The request keeps its step callback until the run has ended.
      result = state.agent->run(run.session_id, run.user_message, std::move(run.options), run.step_callback);
    } catch (...) {
      // A fault inside the run is a failed run, whatever its text says.
      result = core::AgentRunResult{current_fault_text(), {}, core::RunOutcome::Failed};
    }
  }
  // Dropped before the flush and the reply, so whatever the callback holds is let go before the
  // sender wakes.
  run.step_callback.reset();
  flush_host_releases();
  send_reply(run.reply, std::move(result));
}

void serve_loop_change(WorkerState& state, OneShotSender<Status>& reply,
                       std::shared_ptr<ToviAgentLoopHandler> handler, bool set) {
  Status outcome;
  if (!state.agent) {
    outcome = fail(state.failure);
  } else {
    try {
      if (set) {
        auto loop_handler = std::make_shared<CallbackAgentLoopHandler>(std::move(handler));
        state.agent->set_agent_loop(std::make_unique<core::CallbackAgentLoop>(std::move(loop_handler)));
      } else {
        state.agent->set_agent_loop(std::make_unique<core::DefaultAgentLoop>());
      }
    } catch (...) {
      outcome = fail(current_fault_text());
    }
  }
  // Still set when set-up had failed or the set threw; it is dropped here, before the flush.
  handler.reset();
  flush_host_releases();
  send_reply(reply, std::move(outcome));
}

void serve(WorkerState& state, AgentWorkerRequest& request) {
  if (auto* run = std::get_if<AgentRunRequest>(&request)) {
    serve_run(state, *run);
  } else if (auto* set = std::get_if<SetAgentLoopHandlerRequest>(&request)) {
    serve_loop_change(state, set->reply, std::move(set->handler), true);
  } else {
    // The variant has three alternatives, so a request that is neither a run nor a set is a clear.
    serve_loop_change(state, std::get<ClearAgentLoopHandlerRequest>(request).reply, nullptr, false);
  }
}

void run_worker(AgentWorkerConfig config, bool basic) {
  t_agent_worker = true;
  // A config run directly, without spawn, gets a ServingWork of its own, so the Scope below always
  // has one.
  if (!config.serving) config.serving = std::make_shared<ServingWork>();
  HostReleaseScope releases;
  auto owned = std::unique_ptr<WorkerState>(new WorkerState{std::move(config), nullptr, {}, std::nullopt});
  serve_worker_state(std::move(owned), [basic](WorkerState& state) {
    Status ready;
    try {
      ready = set_up(state, basic);
    } catch (...) {
      // A throwing set-up ends with the same initialization error text as a failing one.
      ready = fail(core::initialization_error_text(current_fault_text()));
    }
    if (!ready) {
      // Any partly built agent is dropped, so that every later request sees null and answers with
      // failure.
      state.agent.reset();
      state.failure = ready.error();
    }
    flush_host_releases();
    while ((state.current = state.config.requests.receive())) {
      {
        // The scope closes before current is reset, so the serving work is over before the request
        // and its reply slot are destroyed.
        ServingWork::Scope work(*state.config.serving, caller_of(*state.current));
        serve(state, *state.current);
      }
      state.current.reset();
      flush_host_releases();
    }
    // Exit: the receiving end, then the agent (and the host objects it holds), then what is left
    // of the start-up bundle.
    state.config.requests = RequestReceiver<AgentWorkerRequest>();
    state.agent.reset();
    state.config = AgentWorkerConfig();
    flush_host_releases();
  });
}

Result<ObjectRef<ToviAgent>> spawn(AgentWorkerConfig config, bool basic) {
  // The name is read here because config is moved into the thread start below.
  WorkflowRegistration registration{config.definition.name, {}};
  auto serving = std::make_shared<ServingWork>();
  // run_worker keeps this ServingWork because serving is already set; the returned object shares
  // it.
  config.serving = serving;
  Result<RequestSender<AgentWorkerRequest>> sender = start_worker_thread<AgentWorkerRequest>(
      std::move(config), [basic](AgentWorkerConfig owned) { run_worker(std::move(owned), basic); });
  if (!sender) return std::move(sender).take_error();
  return ObjectRef<ToviAgent>::create(std::move(registration), std::move(*sender), std::move(serving));
}

}  // namespace

Result<ObjectRef<ToviAgent>> spawn_agent_worker(AgentWorkerConfig config) { return spawn(std::move(config), false); }

Result<ObjectRef<ToviAgent>> spawn_agent_worker_basic(core::AgentDefinition definition,
                                                      std::optional<std::filesystem::path> workspace_home) {
  AgentWorkerConfig config;
  config.definition = std::move(definition);
  config.workspace_home = std::move(workspace_home);
  return spawn(std::move(config), true);
}

void run_agent_worker(AgentWorkerConfig config) { run_worker(std::move(config), false); }

void run_agent_worker_basic(AgentWorkerConfig config) { run_worker(std::move(config), true); }

bool on_agent_worker_thread() { return t_agent_worker; }

}  // namespace tovi::bindings
