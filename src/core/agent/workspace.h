// The agent's folders below its workspace root: memory, sessions and tasks in
// <root>/.kelvorinth/agents/<slugify(name)>/. Only computes paths; never touches the disk.
//
// The root is the given workspace home, else $HOME, else $USERPROFILE (a variable counts when it
// holds valid UTF-8, even empty), else ".".
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tovi::core {

struct Workspace {
  std::filesystem::path agent_dir;
  std::filesystem::path memory_dir;
  std::filesystem::path sessions_dir;
  std::filesystem::path tasks_dir;
};

// The agent's folder layout for its name and optional workspace root (taken as given, an empty
// or relative path included). Never fails.
Workspace make_workspace(std::string_view name, std::optional<std::filesystem::path> workspace_home);

// The session file `<sessions_dir>/<slugify(session_id)>.json`.
std::filesystem::path session_state_path(const std::filesystem::path& sessions_dir, std::string_view session_id);

// The lock file of the sessions folder, `<sessions_dir>/.session-locks`: empty, made by the first
// turn, and named as no session file can be (`slugify` never gives a leading dot). A turn holds the
// byte of its session file's name in it (`PathLock`).
std::filesystem::path session_lock_path(const std::filesystem::path& sessions_dir);

// The default task folder of a session: `<tasks_dir>/<slugify(session_id)>`.
std::filesystem::path default_task_dir(const Workspace& workspace, std::string_view session_id);

// A path as text for prompts and the host; parts that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace tovi::core
