// Where a path given to a file tool lands: always inside the task workspace.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace tovi::core {

// Resolves a relative path against `workspace_dir` without touching the file system.
// Refused, with a text beginning "Error: ": a path that begins with "/" or "\" (roots, network
// and device paths), one whose second character is ":" (a drive), and one whose ".." climbs
// above the workspace at any point. Components are split at "/" and "\"; empty and "."
// components are skipped. An empty path, or one that comes back to the top, is the workspace
// itself.
Result<std::filesystem::path> resolve_tool_path(const std::filesystem::path& workspace_dir,
                                                std::string_view path);

}  // namespace tovi::core
