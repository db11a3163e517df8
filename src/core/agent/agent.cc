#include "core/agent/agent.h"

#include <cstdlib>
#include <utility>

#include "base/env.h"
#include "base/file.h"
#include "base/guarded_writes.h"
#include "base/lock_owner.h"
#include "base/path_lock.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "core/agent/agent_loop.h"
#include "core/agent/default_agent_loop.h"
#include "core/agent/session_preparation.h"
#include "json/writer.h"

namespace tovi::core {
namespace {

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::vector<LlmToolSpec> model_tool_list(const json::Value& catalog) {
  std::vector<LlmToolSpec> specs;
  const json::Object* members = catalog.get_object();
  if (members == nullptr) return specs;
  for (const auto& [name, entry] : *members) {
    LlmToolSpec spec{name, std::nullopt};
    if (const json::Value* description = entry.find("description"); description && description->is_string()) {
      spec.description = description->as_string();
    }
    specs.push_back(std::move(spec));
  }
  return specs;
}

Status create_folder(const std::filesystem::path& path, std::string_view what) {
  Status created = create_dir_all(path);
  if (!created.ok()) return fail("Failed to create " + std::string(what) + " workspace: " + created.error());
  return ok_status();
}

}  // namespace

Result<std::string> resolve_model(std::string_view model) {
  if (!is_valid_utf8(model) || !is_blank(model)) return std::string(model);
  if (auto env = env_text("TOVI_MODEL")) return std::move(*env);
  return fail("Missing model. Set AgentDefinition.model or TOVI_MODEL.");
}

Agent::Agent(AgentDefinition definition, Workspace workspace, std::unique_ptr<ToolExecutor> tool_executor,
             std::unique_ptr<LlmProvider> llm, MemoryManager memory, std::unique_ptr<AgentLoop> agent_loop,
             ToolRegistry registry)
    : definition_(std::move(definition)),
      workspace_(std::move(workspace)),
      tool_executor_(std::move(tool_executor)),
      llm_(std::move(llm)),
      memory_(std::move(memory)),
      agent_loop_(std::move(agent_loop)),
      registry_(std::move(registry)),
      tool_catalog_(tools_catalog(registry_)),
      tool_specs_(model_tool_list(tool_catalog_)),
      system_prompt_head_(core::system_prompt_head(definition_, json::write_compact(tool_catalog_))) {}

Agent::~Agent() = default;

Result<std::unique_ptr<Agent>> Agent::create(AgentConfig config) {
  Workspace workspace = make_workspace(config.definition.name, std::move(config.workspace_home));
  if (Status s = create_folder(workspace.memory_dir, "memory"); !s.ok()) return std::move(s).take_error();
  if (Status s = create_folder(workspace.sessions_dir, "session"); !s.ok()) return std::move(s).take_error();
  if (Status s = create_folder(workspace.tasks_dir, "task"); !s.ok()) return std::move(s).take_error();
  ToolRegistry registry = default_tool_registry(std::move(config.tools));
  if (!config.llm) {
    Result<std::string> model = resolve_model(config.definition.model);
    if (!model.ok()) return std::move(model).take_error();
    return fail("No built-in LLM provider is available for model `" + *model +
                "`. Supply a custom LlmProvider or enable the `universal-llm-provider` feature.");
  }
  MemoryManager memory = config.memory ? std::move(*config.memory)
                                       : MemoryManager::with_default_memories(workspace.memory_dir);
  std::unique_ptr<ToolExecutor> executor =
      config.tool_executor ? std::move(config.tool_executor) : std::make_unique<DefaultToolExecutor>();
  return std::unique_ptr<Agent>(new Agent(std::move(config.definition), std::move(workspace), std::move(executor),
                                          std::move(config.llm), std::move(memory),
                                          std::make_unique<DefaultAgentLoop>(), std::move(registry)));
}

Result<std::unique_ptr<Agent>> Agent::from_definition(AgentDefinition definition,
                                                      std::optional<std::filesystem::path> workspace_home) {
  AgentConfig config;
  config.definition = std::move(definition);
  config.workspace_home = std::move(workspace_home);
  config.tool_executor = std::make_unique<DefaultToolExecutor>();
  return create(std::move(config));
}

AgentRunResult Agent::run(std::string_view session_id, std::string_view user_message, AgentRunOptions options,
                          StepCallback step_callback) {
  // A turn reads the session, works on it and writes it back, and agents of one name share the
  // file (in this process or another), as they share the session's memory files, whose names
  // follow from the session id: a turn of another such agent in between would be overwritten. The
  // lock is taken through the sessions folder's path as the turn uses it, now: it is the lock of
  // the folder the turn writes into.
  const std::filesystem::path file = session_state_path(workspace_.sessions_dir, session_id);
  const std::string name = file.filename().native();
  LockOwnerScope turn(current_lock_owner());
  PathLock session(session_lock_path(workspace_.sessions_dir), name, "the turn on session file '" + name + "'");
  if (!session.held()) return AgentRunResult{session.error(), {}, RunOutcome::Failed};
  // The session's writes (the session file, the built-in memory stores') ask the lock just before
  // each write; a nested turn puts the outer one's guard back when it ends, however it ends.
  GuardedWritesScope guarded(session);
  AgentRunResult result =
      agent_loop_->run_with_options(*this, session_id, user_message, std::move(options), std::move(step_callback));
  // A removal after the last look lets another turn take the new lock file and save before this
  // turn's last write: the turn answers only if its lock file is still in place after that write.
  if (Status kept = guarded.kept(); !kept.ok()) return unsaved_turn(std::move(kept), std::move(result.steps));
  return result;
}

Status Agent::turn_lock_current() const { return guarded_write_allowed(); }

void Agent::set_agent_loop(std::unique_ptr<AgentLoop> loop) {
  agent_loop_ = loop ? std::move(loop) : std::make_unique<DefaultAgentLoop>();
}

}  // namespace tovi::core
