// The built-in file tools, "read_file" and "write_file": text files below the task workspace.
//
// Paths must be relative and stay inside the context's workspace_dir (see resolve_tool_path);
// they are opened below that folder so that no symbolic link leads out of it either, while a
// link that stays inside is followed. Both tools answer with text in every case.
#pragma once

#include <string>

#include "core/tooling/tool.h"
#include "json/record.h"

namespace tovi::core {

struct ReadFileParams {
  std::string path;
};

struct WriteFileParams {
  std::string path;
  std::string content;
};

const json::RecordTable<ReadFileParams>& read_file_params_table();
const json::RecordTable<WriteFileParams>& write_file_params_table();

// The whole text of the file, unchanged; "File not found." for every failure to read (missing,
// a folder or anything else that is not a regular file, unreadable, not valid UTF-8); or an
// "Error: " text for bad arguments or a refused path (also one a link leads out of the
// workspace). Files of any size are read whole.
class ReadFileTool final : public Tool {
 public:
  std::string_view name() const override { return "read_file"; }
  std::string_view description() const override { return "Read file content."; }
  json::Value parameters() const override;
  std::string execute(const json::Value& arguments, const ToolContext& context) const override;
};

// Replaces the file's whole content with `content` (creating missing folders above it) and
// answers "File written."; or "Error: {}" with the cause, or an "Error: " text for a refused
// path. The new content replaces the old in one step, so a failed write never leaves a
// half-written file. A link at the final name that stays inside the workspace is followed: the
// file it names is replaced and the link stays.
class WriteFileTool final : public Tool {
 public:
  std::string_view name() const override { return "write_file"; }
  std::string_view description() const override { return "Write content to file."; }
  json::Value parameters() const override;
  std::string execute(const json::Value& arguments, const ToolContext& context) const override;
};

}  // namespace tovi::core
