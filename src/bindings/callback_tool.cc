/*
 * Runs a host tool by sending the call to the shared tool handler.
 */
#include "bindings/callback_tool.h"

#include "core/agent/workspace.h"
#include "json/writer.h"

namespace tovi::bindings {

std::string CallbackTool::execute(const json::Value& arguments, const core::ToolContext& context) const {
  Result<std::string> reply =
      handler_->execute(name_, json::write_compact(arguments), core::path_text(context.agent_dir),
                        core::path_text(context.workspace_dir), core::path_text(context.sessions_dir));
  // A failed host call gives back its failure text as the result, so the tool never fails.
  if (!reply) return reply.error();
  return std::move(reply).value();
}

}  // namespace tovi::bindings
