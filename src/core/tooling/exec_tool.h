// The built-in "exec" tool: one command line through /bin/sh -c in the task workspace.
//
// Running the command is the tool's whole job; the text goes to the shell as the model wrote
// it. The answer is "stdout: {}\nstderr: {}\nrc: {}" (both outputs decoded as UTF-8 with
// U+FFFD for invalid sequences, the exit code, or the negated signal number for a process
// ended by a signal), "Exec error: {}" when the process cannot be started or waited for, or
// the argument-parse error. Each output keeps at most kShellKeepLimit bytes; a longer one is
// cut there and a note saying so follows it. The call blocks until the process has ended and
// closed both outputs.
#pragma once

#include <string>

#include "core/tooling/tool.h"
#include "json/record.h"

namespace tovi::core {

struct ExecParams {
  std::string cmd;
};

const json::RecordTable<ExecParams>& exec_params_table();

class ExecTool final : public Tool {
 public:
  std::string_view name() const override { return "exec"; }
  std::string_view description() const override { return "Execute shell command safely."; }
  json::Value parameters() const override;
  std::string execute(const json::Value& arguments, const ToolContext& context) const override;
};

}  // namespace tovi::core
