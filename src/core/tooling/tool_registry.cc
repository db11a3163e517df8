/*
 * Assembles an agent's tool map from the three built-ins plus the caller's extras, and turns a map
 * into the catalogue shown to the model.
 */
#include "core/tooling/tool_registry.h"

#include "core/tooling/exec_tool.h"
#include "core/tooling/file_tools.h"

namespace tovi::core {

ToolRegistry default_tool_registry(ToolRegistry extra) {
  ToolRegistry registry;
  registry.emplace("read_file", std::make_shared<ReadFileTool>());
  registry.emplace("write_file", std::make_shared<WriteFileTool>());
  registry.emplace("exec", std::make_shared<ExecTool>());
  // insert_or_assign, unlike emplace above, lets an extra under a built-in key replace it; extra
  // is taken by value so its tools are moved out.
  for (auto& [name, tool] : extra) registry.insert_or_assign(name, std::move(tool));
  return registry;
}

json::Value tools_catalog(const ToolRegistry& registry) {
  json::Value catalog = json::Value::object();
  for (const auto& [key, tool] : registry) {
    // Null entries are skipped, just as the executor answers them as unknown tools.
    if (tool == nullptr) continue;
    catalog.set(std::string(tool->name()), tool->catalog_entry());
  }
  return catalog;
}

}  // namespace tovi::core
