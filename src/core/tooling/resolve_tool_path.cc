/*
 * Turns the path text a file tool receives into a normalized relative path and joins it to the
 * workspace folder, working on the text alone. resolve_tool_path passes any refusal from
 * resolve_tool_relative_path on unchanged.
 */
#include "core/tooling/resolve_tool_path.h"

#include <vector>

#include "base/utf8.h"

namespace tovi::core {

Result<std::string> resolve_tool_relative_path(std::string_view path) {
  // The system would end the name at a NUL and reach another file than the one named.
  if (path.find('\0') != std::string_view::npos) return fail("Error: path holds a NUL character");
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) {
    return fail("Error: absolute paths are not allowed; give a path relative to the task workspace");
  }
  if (!path.empty()) {
    // The index of the second character, so "c:x" (second is 1) is refused as a drive.
    size_t second = utf8_sequence_length(path, 0);
    if (second < path.size() && path[second] == ':') {
      return fail("Error: drive paths are not allowed; give a path relative to the task workspace");
    }
  }
  std::vector<std::string_view> components;
  size_t start = 0;
  // Looping while start <= size lets a trailing separator yield a last empty part, which is
  // skipped; "a/./b/../c" leaves a, c and gives "a/c".
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Checked at every step, so "a/../../a" is refused although it ends inside.
      if (components.empty()) return fail("Error: path leads outside the task workspace");
      components.pop_back();
      continue;
    }
    components.push_back(part);
  }
  std::string relative;
  for (std::string_view part : components) {
    if (!relative.empty()) relative += '/';
    relative.append(part);
  }
  return relative;
}

Result<std::filesystem::path> resolve_tool_path(const std::filesystem::path& workspace_dir,
                                                std::string_view path) {
  Result<std::string> relative = resolve_tool_relative_path(path);
  if (!relative.ok()) return std::move(relative).take_error();
  // "", "." or "a/.." leave no components and mean the workspace itself.
  if (relative->empty()) return workspace_dir;
  return workspace_dir / std::filesystem::path(*relative);
}

}  // namespace tovi::core
