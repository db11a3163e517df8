/*
 * Builds the argument schema for tools whose arguments are all required strings; "required" keeps
 * the order given, so {"path", "content"} yields ["path", "content"].
 */
#include "core/tooling/tool_arguments.h"

namespace tovi::core {

json::Value string_fields_schema(std::initializer_list<std::string_view> required) {
  json::Value properties = json::Value::object();
  json::Value names = json::Value::array();
  for (std::string_view name : required) {
    json::Value type = json::Value::object();
    type.set("type", "string");
    properties.set(std::string(name), std::move(type));
    names.push_back(json::Value(name));
  }
  json::Value schema = json::Value::object();
  schema.set("properties", std::move(properties));
  schema.set("required", std::move(names));
  schema.set("type", "object");
  return schema;
}

}  // namespace tovi::core
