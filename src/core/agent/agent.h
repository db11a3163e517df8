// The agent: its definition, folders, model provider, tools, memory and reasoning loop.
//
// One agent worker builds exactly one agent, owns it on its thread for the agent's whole life
// and runs every message through it one at a time; an agent has no lock of its own. Every
// member is fixed after set-up except the loop, which the worker may replace between runs, and
// what the agent keeps of the session it used last (`kept_session`), which its turns use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/path_lock.h"
#include "base/result.h"
#include "core/agent/agent_loop.h"
#include "core/agent/execution_step.h"
#include "core/agent/llm_provider.h"
#include "core/agent/run_options.h"
#include "core/agent/workspace.h"
#include "core/memory/memory_manager.h"
#include "core/message/kept_session.h"
#include "core/tooling/tool_executor.h"
#include "core/tooling/tool_registry.h"
#include "json/value.h"

namespace tovi::core {

// What the host says about an agent. Nothing is validated: an empty name or prompt and a zero
// limit are accepted.
struct AgentDefinition {
  std::string name;
  std::string system_prompt;
  std::string model;            // may be blank
  uint64_t max_iterations = 0;  // bound on the model calls of one run
};

// Everything the set-up is given.
struct AgentConfig {
  AgentDefinition definition;
  std::optional<std::filesystem::path> workspace_home;  // the workspace root; else $HOME, ...
  std::unique_ptr<ToolExecutor> tool_executor;          // null means DefaultToolExecutor
  ToolRegistry tools;                                   // extra tools, added to the built-ins
  std::unique_ptr<LlmProvider> llm;                     // required for the set-up to succeed
  std::optional<MemoryManager> memory;                  // absent: the default stores
};

// The model name used to word the set-up error of an agent without a provider: the model when
// it holds anything but white space (unchanged), else $TOVI_MODEL when set to UTF-8 text (even
// empty), else "Missing model. Set AgentDefinition.model or TOVI_MODEL.".
Result<std::string> resolve_model(std::string_view model);

class Agent {
 public:
  // Computes the folders, creates the memory, sessions and tasks folders (an existing folder is
  // fine), builds the tool registry, requires a model provider and sets up memory and the built-in
  // loop. It reads no folder: what killed writers left behind is swept by the turns, from each
  // folder they use, once per process (`prepare_session`, the memory stores), so set-up costs the
  // same whatever the folders hold. Errors: "Failed to create memory workspace: {}" (and "session", "task"), or
  // without a provider the text of `resolve_model` or "No built-in LLM provider is available for
  // model `{}`. ...". Folders made before a failure stay.
  static Result<std::unique_ptr<Agent>> create(AgentConfig config);

  // `create` with the default tool executor, no extra tools, no provider and default memory.
  // Without a provider this always fails; it exists for agents whose constructor took no model.
  static Result<std::unique_ptr<Agent>> from_definition(AgentDefinition definition,
                                                        std::optional<std::filesystem::path> workspace_home);

  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Hands one message to the current loop and returns its result unchanged. The turn is a work of
  // its own (`LockOwnerScope`), asked for by whatever this thread serves (a worker's request, a
  // drive, an outer turn), and holds the lock of its session file's name in the sessions folder
  // (`PathLock` on `session_lock_path`, opened through the folder's path as the turn opens the
  // session file) from start to end, so that turns on one session file by agents of the same name
  // follow each other, in one process or several, and none loses the other's messages; the
  // session's built-in memory files are covered by the same lock, turns on other sessions do not
  // wait. A lock that cannot be had (it cannot be taken, or a work this turn was asked for by holds
  // it: a host callback asking for a turn on the session it serves) fails the turn at once, its
  // error as the answer, with nothing written. Just before every write of the session file or memory
  // the lock is asked again (`turn_lock_current`, guarded_writes.h), and once more after the turn's
  // last write; a lock file removed or replaced meanwhile fails the turn the same way (its error then
  // adds that the writes made under the lock may not be kept), and a built-in memory store's write
  // is dropped.
  AgentRunResult run(std::string_view session_id, std::string_view user_message, AgentRunOptions options = {},
                     StepCallback step_callback = nullptr);

  // Replaces the loop (between runs only); the previous loop is destroyed at once. A null loop
  // gives a fresh built-in loop.
  void set_agent_loop(std::unique_ptr<AgentLoop> loop);

  const AgentDefinition& definition() const { return definition_; }
  const Workspace& workspace() const { return workspace_; }
  const ToolExecutor& tool_executor() const { return *tool_executor_; }
  LlmProvider& llm() { return *llm_; }
  MemoryManager& memory() { return memory_; }
  AgentLoop& agent_loop() { return *agent_loop_; }
  const ToolRegistry& registry() const { return registry_; }
  // The registry's catalogue (`tools_catalog`) and the model's tool list made from it (name and
  // description of each entry, in catalogue order), worked out once at set-up: the registry and
  // its tools do not change afterwards.
  const json::Value& tool_catalog() const { return tool_catalog_; }
  const std::vector<LlmToolSpec>& tool_specs() const { return tool_specs_; }
  // The start of every new session's system prompt (`system_prompt_head`), worked out once at
  // set-up from the definition and the catalogue's compact text, which do not change afterwards.
  const std::string& system_prompt_head() const { return system_prompt_head_; }
  KeptSession& kept_session() { return kept_session_; }
  // Whether the turn under way on this thread may still write its session file and memory: its
  // session lock is still the one in the sessions folder (`guarded_write_allowed`); ok outside a
  // turn. Asked just before each write; the turn looks once more after its last write (`run`).
  Status turn_lock_current() const;

 private:
  Agent(AgentDefinition definition, Workspace workspace, std::unique_ptr<ToolExecutor> tool_executor,
        std::unique_ptr<LlmProvider> llm, MemoryManager memory, std::unique_ptr<AgentLoop> agent_loop,
        ToolRegistry registry);

  AgentDefinition definition_;
  Workspace workspace_;
  std::unique_ptr<ToolExecutor> tool_executor_;
  std::unique_ptr<LlmProvider> llm_;
  MemoryManager memory_;
  std::unique_ptr<AgentLoop> agent_loop_;
  ToolRegistry registry_;
  json::Value tool_catalog_;
  std::vector<LlmToolSpec> tool_specs_;
  std::string system_prompt_head_;
  KeptSession kept_session_;
};

}  // namespace tovi::core
