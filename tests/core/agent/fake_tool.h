// Host-like tools for agent tests.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/tooling/tool.h"
#include "core/tooling/tool_registry.h"
#include "json/writer.h"

namespace tovi::core::testing {

// A tool whose result is computed by the given function; its schema is {"type": "object"}.
class FunctionTool final : public Tool {
 public:
  using Body = std::function<std::string(const json::Value& arguments, const ToolContext& context)>;

  FunctionTool(std::string name, std::string description, Body body)
      : name_(std::move(name)), description_(std::move(description)), body_(std::move(body)) {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return description_; }
  // Builds a fresh schema on each call, listing no properties.
  json::Value parameters() const override {
    json::Value schema = json::Value::object();
    schema.set("type", "object");
    return schema;
  }
  // Forwards straight to the stored function. This works from a const method because
  // std::function's call operator is const.
  std::string execute(const json::Value& arguments, const ToolContext& context) const override {
    return body_(arguments, context);
  }

 private:
  std::string name_;
  std::string description_;
  Body body_;
};

// A tool that answers "<name>: <compact arguments>".
inline std::shared_ptr<Tool> echo_tool(const std::string& name, std::string description) {
  // The name is captured by value, so the lambda keeps its own copy after the caller's string is
  // gone. The tool context is ignored, so the result depends only on the name and the arguments.
  return std::make_shared<FunctionTool>(name, std::move(description), [name](const json::Value& args, const ToolContext&) {
    return name + ": " + json::write_compact(args);
  });
}

// Each registry key matches its tool's own name, which gives lookups by name a stable pair of
// tools.
inline ToolRegistry echo_tools() {
  ToolRegistry tools;
  tools["alpha"] = echo_tool("alpha", "Alpha tool");
  tools["echo"] = echo_tool("echo", "Echoes its arguments");
  return tools;
}

}  // namespace tovi::core::testing
