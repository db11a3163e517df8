// The optional parts of one agent run, and the tool context built from them.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/agent/workspace.h"
#include "core/tooling/task_run_request.h"
#include "core/tooling/tool_context.h"

namespace tovi::core {

// All members absent is a plain run.
struct AgentRunOptions {
  // The run's task folder, used instead of `<tasks_dir>/<slugify(session_id)>`.
  std::optional<std::filesystem::path> workspace_dir;
  // Set when the caller made `workspace_dir` itself just before the run (a workflow task attempt's
  // folder): preparation then takes it as there instead of looking again.
  bool workspace_dir_made = false;
  // The workflow task attempt this run serves; carried into the tool context, never read here.
  std::optional<TaskRunRequest> workflow_task;
  // Carried into the tool context; nothing in the library fills it.
  std::optional<RunAttachment> attachment;
};

// The folders and run details for the tools of one run: the workspace's agent and sessions
// folders, the given task folder (else the session's default task folder), the workflow task and
// attachment; no extension. Touches no disk; never fails.
ToolContext make_tool_context(const Workspace& workspace, std::string_view session_id,
                              std::optional<std::filesystem::path> workspace_dir,
                              std::optional<TaskRunRequest> workflow_task,
                              std::optional<RunAttachment> attachment);

// The same from a run's options (copied).
ToolContext make_tool_context(const Workspace& workspace, std::string_view session_id, const AgentRunOptions& options);

}  // namespace tovi::core
