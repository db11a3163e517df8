/*
 * Derives an agent's folder layout and its per-session file paths by joining slugified names under
 * a root that workspace_root picks on each call. The functions are pure path arithmetic and share
 * no state.
 */
#include "core/agent/workspace.h"

#include <cstdlib>
#include <string>

#include "base/env.h"
#include "base/file.h"
#include "base/slugify.h"
#include "base/utf8.h"

namespace tovi::core {
namespace {

std::filesystem::path workspace_root(std::optional<std::filesystem::path> workspace_home) {
  if (workspace_home) return std::move(*workspace_home);
  if (auto home = env_text("HOME")) return *home;
  if (auto profile = env_text("USERPROFILE")) return *profile;
  // Falling back to the current directory makes every derived path relative, so it resolves
  // against the process's working directory when used.
  return ".";
}

}  // namespace

Workspace make_workspace(std::string_view name, std::optional<std::filesystem::path> workspace_home) {
  std::filesystem::path root = workspace_root(std::move(workspace_home));
  Workspace ws;
  // The three store folders are built from agent_dir rather than from the root, so they always sit
  // together under the one agent folder.
  ws.agent_dir = join(join(join(root, ".kelvorinth"), "agents"), slugify(name));
  ws.memory_dir = join(ws.agent_dir, "memory");
  ws.sessions_dir = join(ws.agent_dir, "sessions");
  ws.tasks_dir = join(ws.agent_dir, "tasks");
  return ws;
}

std::filesystem::path session_state_path(const std::filesystem::path& sessions_dir, std::string_view session_id) {
  return join(sessions_dir, slugify(session_id) + ".json");
}

std::filesystem::path session_lock_path(const std::filesystem::path& sessions_dir) {
  return join(sessions_dir, ".session-locks");
}

std::filesystem::path default_task_dir(const Workspace& workspace, std::string_view session_id) {
  return join(workspace.tasks_dir, slugify(session_id));
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace tovi::core
