// One tool call requested by the model, as the agent loop keeps it.
#pragma once

#include <optional>
#include <string>

#include "json/value.h"

namespace tovi::core {

struct ToolCall {
  // The tool name as the model wrote it (may be empty).
  std::string name;
  // The model's identifier of the call; absent for a call written as JSON in the reply text.
  std::optional<std::string> id;
  // The arguments as the model gave them (null when it gave none); may be JSON text inside a
  // string, which the tool executor reads before the tool sees it.
  json::Value arguments;
};

}  // namespace tovi::core
