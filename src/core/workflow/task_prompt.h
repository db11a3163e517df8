// Task prompt rendering: a task's prompt is a template whose "{{ name }}" placeholders are filled
// from the node input and the run context.
// (examples compiled in tests/core/workflow/header_examples_test.cc)
//
//   render_task_prompt("Summarise {{ input.text }} for {{ context.user.name }}", input, values);
//
// A name beginning "input." is first walked through the node input; otherwise, or when that walk
// finds nothing, the whole name (a leading "context." dropped) is a context path. A name that finds
// nothing is replaced by nothing. A template without any "{{" gets the node input appended (unless
// the input is null or an empty object):
//
//   render_task_prompt("Sum up", input, values);  // "Sum up\n\nWorkflow input:\n" and the input, pretty
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"

namespace tovi::core {

// Never fails.
std::string render_task_prompt(std::string_view prompt_template, const json::Value& node_input,
                               const json::Object& values);

// The text that replaces a placeholder: "" for null, a string's characters as they are, the
// compact JSON of anything else.
std::string prompt_value_text(const json::Value& value);

}  // namespace tovi::core
