/*
 * Renders a task prompt by scanning the template for "{{ ... }}" pairs and replacing each trimmed
 * name with a value from the node input or from the run context. The replaced text is not scanned
 * again, and prompt_value_text decides how each found value becomes text.
 */
#include "core/workflow/task_prompt.h"

#include "core/workflow/conditions.h"
#include "json/writer.h"

namespace tovi::core {
namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

// Walks the node input along the dotted rest of an "input." name.
const json::Value* find_in_input(const json::Value& input, std::string_view path) {
  const json::Value* current = &input;
  for (;;) {
    size_t dot = path.find('.');
    // substr with npos takes the whole rest, so for "a.b" the loop finds "a", then "b" inside it.
    // It returns null as soon as a segment is missing.
    current = current->find(path.substr(0, dot));
    if (current == nullptr || dot == std::string_view::npos) return current;
    path.remove_prefix(dot + 1);
  }
}

std::string placeholder_text(std::string_view name, const json::Value& node_input, const json::Object& values) {
  constexpr std::string_view kInputPrefix = "input.";
  constexpr std::string_view kContextPrefix = "context.";
  // Only a leading "context." is stripped, so "input.x" that the input lacks is next looked up as
  // the context path "input.x".
  if (name.substr(0, kInputPrefix.size()) == kInputPrefix) {
    if (const json::Value* found = find_in_input(node_input, name.substr(kInputPrefix.size()))) {
      return prompt_value_text(*found);
    }
  }
  if (name.size() >= kContextPrefix.size() && name.substr(0, kContextPrefix.size()) == kContextPrefix) {
    name.remove_prefix(kContextPrefix.size());
  }
  const json::Value* found = find_context_path(values, name);
  return found ? prompt_value_text(*found) : std::string();
}

}  // namespace

std::string prompt_value_text(const json::Value& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.as_string();
  return json::write_compact(value);
}

std::string render_task_prompt(std::string_view prompt_template, const json::Value& node_input,
                               const json::Object& values) {
  std::string out;
  std::string_view rest = prompt_template;
  for (;;) {
    size_t open = rest.find(kOpen);
    if (open == std::string_view::npos) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, open));
    size_t close = rest.find(kClose, open + kOpen.size());
    // An unclosed "{{" is copied as it is with everything after it; for example, "a {{ b" stays "a
    // {{ b".
    if (close == std::string_view::npos) {
      out.append(rest.substr(open));
      break;
    }
    std::string_view name = trim_white_space(rest.substr(open + kOpen.size(), close - open - kOpen.size()));
    out.append(placeholder_text(name, node_input, values));
    rest.remove_prefix(close + kClose.size());
  }

  bool empty_input = node_input.is_null() || (node_input.is_object() && node_input.size() == 0);
  // The input is appended only when the template has no "{{" at all. The "\n\n" separator is added
  // only when the rendered text is not blank.
  if (!empty_input && prompt_template.find(kOpen) == std::string_view::npos) {
    if (!is_blank(out)) out.append("\n\n");
    out.append("Workflow input:\n");
    out.append(json::write_pretty(node_input));
  }
  return out;
}

}  // namespace tovi::core
