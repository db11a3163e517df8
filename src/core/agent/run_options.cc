/*
 * Builds the tool context of one run from the workspace's folders and the run's optional parts.
 */
#include "core/agent/run_options.h"

namespace tovi::core {

ToolContext make_tool_context(const Workspace& workspace, std::string_view session_id,
                              std::optional<std::filesystem::path> workspace_dir,
                              std::optional<TaskRunRequest> workflow_task,
                              std::optional<RunAttachment> attachment) {
  ToolContext context;
  context.agent_dir = workspace.agent_dir;
  // An empty optional falls back to the session's default task folder.
  context.workspace_dir = workspace_dir ? std::move(*workspace_dir) : default_task_dir(workspace, session_id);
  context.sessions_dir = workspace.sessions_dir;
  context.attachment = std::move(attachment);
  context.workflow_task = std::move(workflow_task);
  return context;
}

ToolContext make_tool_context(const Workspace& workspace, std::string_view session_id, const AgentRunOptions& options) {
  // The options' workspace_dir_made flag plays no part in the context.
  return make_tool_context(workspace, session_id, options.workspace_dir, options.workflow_task, options.attachment);
}

}  // namespace tovi::core
