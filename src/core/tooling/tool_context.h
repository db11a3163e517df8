// The folders and run details handed to every tool call of one run.
//
// Built by the agent loop at the start of a run and dropped when the run ends; tools borrow it
// for the length of one call. The built-in tools read only `workspace_dir`; host-backed tools
// also pass `agent_dir` and `sessions_dir` on to the host.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/tooling/task_run_request.h"

namespace tovi::core {

// An optional slot that the caller of a run may fill: a text and two shared handles of types
// the core never looks into. Carried along unchanged; nothing in the library creates one.
struct RunAttachment {
  std::string text;
  std::shared_ptr<void> first;
  std::shared_ptr<void> second;
};

struct ToolContext {
  std::filesystem::path agent_dir;
  // The current task workspace: the base of relative tool paths and the working folder of
  // commands. The loop does not create it.
  std::filesystem::path workspace_dir;
  std::filesystem::path sessions_dir;
  std::optional<RunAttachment> attachment;
  std::optional<TaskRunRequest> workflow_task;
  // An opaque handle the loop may store for the run; empty when absent.
  std::shared_ptr<void> extension;
};

}  // namespace tovi::core
