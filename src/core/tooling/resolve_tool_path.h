// Where a path given to a file tool lands: always inside the task workspace.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovi::core {

// The path's place below the workspace, worked out from the text alone: its components joined
// by "/", or "" for the workspace itself. Components are split at "/" and "\"; empty and "."
// components are skipped and ".." goes one level up. Refused, with a text beginning "Error: ":
// a path holding a NUL character, a path that begins with "/" or "\" (roots, network and device
// paths), one whose second character is ":" (a drive), and one whose ".." climbs above the
// workspace at any point. Links are not looked at here: the file tools open the result below
// the workspace with `open_beneath`, which keeps links inside too.
Result<std::string> resolve_tool_relative_path(std::string_view path);

// `workspace_dir` joined with `resolve_tool_relative_path(path)`; the workspace itself for "".
// Never touches the file system.
Result<std::filesystem::path> resolve_tool_path(const std::filesystem::path& workspace_dir,
                                                std::string_view path);

}  // namespace tovi::core
