/*
 * Checks how deeply a JSON value nests arrays and objects, and builds the refusal texts for a run
 * input or a node output that nests past kMaxStoredValueDepth; both texts end with one shared tail
 * that names the limit.
 */
#include "core/workflow/stored_value_depth.h"

#include <string>

namespace tovi::core {

bool nests_within(const json::Value& value, size_t levels) {
  if (value.is_array()) {
    // An array or object uses up one level itself, so with no levels left it fails before its
    // elements are visited; for example, "[]" checked against 0 fails. This also stops the
    // recursion early.
    if (levels == 0) return false;
    for (const json::Value& element : value.as_array()) {
      if (!nests_within(element, levels - 1)) return false;
    }
  } else if (value.is_object()) {
    if (levels == 0) return false;
    for (const auto& [key, member] : value.as_object()) {
      if (!nests_within(member, levels - 1)) return false;
    }
  }
  return true;
}

namespace {
std::string too_deep_tail() {
  return " nested too deeply to be stored: at most " + std::to_string(kMaxStoredValueDepth) +
         " levels of arrays and objects.";
}
}  // namespace

std::string input_too_deep_message() { return "Workflow input is" + too_deep_tail(); }

std::string output_too_deep_message(std::string_view node_id) {
  return "Workflow node '" + std::string(node_id) + "' produced an output" + too_deep_tail();
}

}  // namespace tovi::core
