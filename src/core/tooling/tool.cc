/*
 * Builds a tool's two JSON descriptions from its name, description and parameters; parameters() is
 * called anew for each, so each description holds its own schema value.
 */
#include "core/tooling/tool.h"

#include <string>

namespace tovi::core {

json::Value Tool::function_spec() const {
  json::Value function = json::Value::object();
  function.set("name", std::string(name()));
  function.set("description", std::string(description()));
  function.set("parameters", parameters());
  json::Value spec = json::Value::object();
  spec.set("type", "function");
  spec.set("function", std::move(function));
  return spec;
}

json::Value Tool::catalog_entry() const {
  json::Value entry = json::Value::object();
  entry.set("description", std::string(description()));
  entry.set("parameters", parameters());
  return entry;
}

}  // namespace tovi::core
