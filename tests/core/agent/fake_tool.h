// A host-like tool for agent tests: answers "<name>: <compact arguments>".
#pragma once

#include <string>

#include "core/tooling/tool.h"
#include "json/writer.h"

namespace tovi::core::testing {

class EchoTool final : public Tool {
 public:
  EchoTool(std::string name, std::string description) : name_(std::move(name)), description_(std::move(description)) {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return description_; }
  json::Value parameters() const override {
    json::Value schema = json::Value::object();
    schema.set("type", "object");
    return schema;
  }
  std::string execute(const json::Value& arguments, const ToolContext&) const override {
    return name_ + ": " + json::write_compact(arguments);
  }

 private:
  std::string name_;
  std::string description_;
};

inline ToolRegistry echo_tools() {
  ToolRegistry tools;
  tools["alpha"] = std::make_shared<EchoTool>("alpha", "Alpha tool");
  tools["echo"] = std::make_shared<EchoTool>("echo", "Echoes its arguments");
  return tools;
}

}  // namespace tovi::core::testing
