#include "core/tooling/tool_executor.h"

#include "json/reader.h"

namespace tovi::core {

std::string DefaultToolExecutor::execute_tool_call(const ToolRegistry& registry,
                                                   std::string_view name,
                                                   const json::Value& arguments,
                                                   const ToolContext& context) const {
  auto found = registry.find(std::string(name));
  if (found == registry.end() || found->second == nullptr) {
    return "Unknown tool: " + std::string(name);
  }
  // Models often send the arguments as JSON text inside a string: the tool gets the value it
  // holds. A string that is not one whole JSON document reaches the tool unchanged.
  if (const std::string* text = arguments.get_string()) {
    Result<json::Value> parsed = json::parse(*text);
    if (parsed.ok()) return found->second->execute(*parsed, context);
  }
  return found->second->execute(arguments, context);
}

json::Value DefaultToolExecutor::execute_tool_call_message(const ToolRegistry& registry,
                                                           std::string_view name,
                                                           const json::Value& arguments,
                                                           const ToolContext& context,
                                                           const std::optional<std::string>& id) const {
  std::string content = execute_tool_call(registry, name, arguments, context);
  json::Value message = json::Value::object();
  message.set("role", "tool");
  message.set("tool_name", std::string(name));
  message.set("content", std::move(content));
  if (id.has_value()) message.set("tool_call_id", *id);
  return message;
}

}  // namespace tovi::core
