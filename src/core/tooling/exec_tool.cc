/*
 * Runs the "exec" tool. The arguments are read through the ExecParams table, which has one
 * required "cmd", and the command runs through `run_shell_command` in the call's workspace
 * directory. Each captured stream becomes text through `stream_text`, followed by the exit code.
 * Argument and start failures come back as the answer text.
 */
#include "core/tooling/exec_tool.h"

#include "base/no_destructor.h"
#include "base/utf8.h"
#include "core/tooling/shell_process.h"
#include "core/tooling/tool_arguments.h"

namespace tovi::core {
namespace {

// The stream's text, with a note after it when the stream was cut at the bound.
std::string stream_text(const CapturedStream& stream) {
  std::string text = utf8_lossy(stream.bytes);
  if (stream.cut()) {
    // The counts are bytes kept and bytes produced before decoding. For example, 4 kept of 10
    // gives "[output cut: the first 4 of 10 bytes are shown]".
    text += "\n[output cut: the first " + std::to_string(stream.bytes.size()) + " of " +
            std::to_string(stream.total) + " bytes are shown]";
  }
  return text;
}

}  // namespace

const json::RecordTable<ExecParams>& exec_params_table() {
  // Built on the first call and never destroyed, so the returned reference stays valid until the
  // process ends.
  static const NoDestructor table(
      json::RecordTable<ExecParams>("ExecParams", {json::required("cmd", &ExecParams::cmd)}));
  return *table;
}

json::Value ExecTool::parameters() const { return string_fields_schema({"cmd"}); }

std::string ExecTool::execute(const json::Value& arguments, const ToolContext& context) const {
  Result<ExecParams> params = read_tool_arguments(arguments, exec_params_table());
  if (!params.ok()) return params.error();
  Result<ShellOutput> output = run_shell_command(params->cmd, context.workspace_dir);
  if (!output.ok()) return "Exec error: " + output.error();
  return "stdout: " + stream_text(output->out) + "\nstderr: " + stream_text(output->err) +
         "\nrc: " + std::to_string(output->rc);
}

}  // namespace tovi::core
