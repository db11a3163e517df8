// The tools of one agent, by the name under which the model calls them.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/tooling/tool.h"

namespace tovi::core {

// Ordered by key bytes (upper-case letters before lower-case ones, the empty name first).
// Built once when the agent is built and never changed afterwards.
using ToolRegistry = std::map<std::string, std::shared_ptr<Tool>>;

// The built-in "exec", "read_file" and "write_file" tools together with the caller's tools; a
// caller's tool under a built-in name replaces that built-in. Never fails.
ToolRegistry default_tool_registry(ToolRegistry extra);

// The catalogue of a registry for prompts and the model's tool list: one member per tool,
// named by the tool's own name() (not its key), holding its catalog_entry(). Entries are
// visited in key order, so when two report the same name the later key wins.
json::Value tools_catalog(const ToolRegistry& registry);

}  // namespace tovi::core
