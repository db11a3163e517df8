// A task workspace in a temporary folder and a way to call the default tools in it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/tooling/tool_executor.h"
#include "json/reader.h"
#include "test_support/temp_dir.h"

namespace tovi::core {

class ToolHarness : public ::testing::Test {
 protected:
  ToolHarness() {
    context_.agent_dir = root_.path() / "agent";
    context_.sessions_dir = context_.agent_dir / "sessions";
    context_.workspace_dir = context_.agent_dir / "tasks" / "chat";
  }

  // Runs the named tool through the executor, the arguments given as JSON text.
  std::string call(std::string_view name, std::string_view arguments_json) {
    Result<json::Value> arguments = json::parse(arguments_json);
    EXPECT_TRUE(arguments.ok()) << arguments_json;
    return executor_.execute_tool_call(registry_, name, arguments.ok() ? *arguments : json::Value(), context_);
  }
  std::string call_value(std::string_view name, const json::Value& arguments) {
    return executor_.execute_tool_call(registry_, name, arguments, context_);
  }

  const std::filesystem::path& workspace() const { return context_.workspace_dir; }

  TempDir root_;
  ToolContext context_;
  ToolRegistry registry_ = default_tool_registry({});
  DefaultToolExecutor executor_;
};

}  // namespace tovi::core
