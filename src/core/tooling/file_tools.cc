#include "core/tooling/file_tools.h"

#include <errno.h>

#include "base/file.h"
#include "base/no_destructor.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "core/tooling/resolve_tool_path.h"
#include "core/tooling/tool_arguments.h"

namespace tovi::core {

const json::RecordTable<ReadFileParams>& read_file_params_table() {
  static const NoDestructor table(
      json::RecordTable<ReadFileParams>("ReadFileParams", {json::required("path", &ReadFileParams::path)}));
  return *table;
}

const json::RecordTable<WriteFileParams>& write_file_params_table() {
  static const NoDestructor table(json::RecordTable<WriteFileParams>(
      "WriteFileParams",
      {json::required("path", &WriteFileParams::path), json::required("content", &WriteFileParams::content)}));
  return *table;
}

json::Value ReadFileTool::parameters() const { return string_fields_schema({"path"}); }

std::string ReadFileTool::execute(const json::Value& arguments, const ToolContext& context) const {
  Result<ReadFileParams> params = read_tool_arguments(arguments, read_file_params_table());
  if (!params.ok()) return params.error();
  Result<std::filesystem::path> path = resolve_tool_path(context.workspace_dir, params->path);
  if (!path.ok()) return path.error();
  Result<std::string> text = read_file(*path);
  if (!text.ok() || !is_valid_utf8(*text)) return "File not found.";
  return std::move(text).value();
}

json::Value WriteFileTool::parameters() const { return string_fields_schema({"path", "content"}); }

std::string WriteFileTool::execute(const json::Value& arguments, const ToolContext& context) const {
  Result<WriteFileParams> params = read_tool_arguments(arguments, write_file_params_table());
  if (!params.ok()) return params.error();
  Result<std::filesystem::path> path = resolve_tool_path(context.workspace_dir, params->path);
  if (!path.ok()) return path.error();
  // A path that comes back to the workspace names the task folder itself, never a file.
  if (*path == context.workspace_dir) return "Error: " + os_error_text(EISDIR);
  std::filesystem::path parent = path->parent_path();
  if (!parent.empty()) {
    // A folder that cannot be made shows up as a failure of the write.
    (void)create_dir_all(parent);
  }
  Status written = write_file_atomic(*path, params->content);
  if (!written.ok()) return "Error: " + written.error();
  return "File written.";
}

}  // namespace tovi::core
