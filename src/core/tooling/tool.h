// The interface of one tool that an agent's model may call by name.
//
// Every tool answers with text: whatever goes wrong (bad arguments, a missing file, a process
// that cannot start) comes back as the result text, never as an error, so that the model can
// read it and react. A tool keeps no state between calls and is held through a shared pointer
// in the agent's ToolRegistry.
//
// Threading: all operations are called on the agent's worker thread; `execute` blocks that
// thread until the tool is done, and calls of one agent never overlap.
#pragma once

#include <string_view>

#include "core/tooling/tool_context.h"
#include "json/value.h"

namespace tovi::core {

class Tool {
 public:
  virtual ~Tool() = default;

  // The name under which the model calls the tool; the same text for the tool's whole life.
  virtual std::string_view name() const = 0;
  // One line for the model; the same text for the tool's whole life.
  virtual std::string_view description() const = 0;
  // A fresh JSON Schema of the arguments on every call.
  virtual json::Value parameters() const = 0;
  // Runs the tool on the (already prepared) arguments. Never fails: every outcome is text.
  virtual std::string execute(const json::Value& arguments, const ToolContext& context) const = 0;

  // {"type": "function", "function": {"name", "description", "parameters"}}.
  json::Value function_spec() const;
  // {"description", "parameters"}: the tool's entry in the catalogue, without its name.
  json::Value catalog_entry() const;
};

}  // namespace tovi::core
