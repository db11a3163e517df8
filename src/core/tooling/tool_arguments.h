// Reading a built-in tool's arguments and describing them to the model.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/record.h"
#include "json/value.h"

namespace tovi::core {

// Reads the prepared argument value into the tool's parameter record (object or array form);
// a failure is the tool's answer "Error: failed to parse tool arguments: {}".
template <typename T>
Result<T> read_tool_arguments(const json::Value& arguments, const json::RecordTable<T>& table) {
  Result<T> params = json::read_record(arguments, table);
  if (!params.ok()) return fail("Error: failed to parse tool arguments: " + params.error());
  return params;
}

// The JSON Schema of an object whose members are all required strings:
// {"properties": {name: {"type": "string"}, ...}, "required": [names in the given order],
//  "type": "object"}.
json::Value string_fields_schema(std::initializer_list<std::string_view> required);

}  // namespace tovi::core
