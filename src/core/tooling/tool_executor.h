// Runs one tool call for the agent loop.
//
// Threading: called on the agent's worker thread; each call blocks until the tool is done.
// DefaultToolExecutor holds no state, so one instance may serve any number of agents.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/tooling/tool_context.h"
#include "core/tooling/tool_registry.h"
#include "json/value.h"

namespace tovi::core {

class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;

  // The named tool's result text, or "Unknown tool: {}" when the registry has no such key
  // (compared byte for byte). Arguments that are a JSON string holding one whole JSON
  // document reach the tool as the value read; all other arguments reach it unchanged.
  virtual std::string execute_tool_call(const ToolRegistry& registry, std::string_view name,
                                        const json::Value& arguments,
                                        const ToolContext& context) const = 0;

  // The tool message {"content", "role": "tool", "tool_call_id" (only when an id is given),
  // "tool_name"} around the text of execute_tool_call. Never fails.
  virtual json::Value execute_tool_call_message(const ToolRegistry& registry,
                                                std::string_view name,
                                                const json::Value& arguments,
                                                const ToolContext& context,
                                                const std::optional<std::string>& id) const = 0;
};

class DefaultToolExecutor final : public ToolExecutor {
 public:
  std::string execute_tool_call(const ToolRegistry& registry, std::string_view name,
                                const json::Value& arguments,
                                const ToolContext& context) const override;
  json::Value execute_tool_call_message(const ToolRegistry& registry, std::string_view name,
                                        const json::Value& arguments, const ToolContext& context,
                                        const std::optional<std::string>& id) const override;
};

}  // namespace tovi::core
