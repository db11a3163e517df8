// Conditions and context paths: the one-line expression language of decision nodes and condition
// edges, evaluated against the run context values.
// (examples compiled in tests/core/workflow/header_examples_test.cc)
//
//   evaluate_condition("input.priority == 'high'", values);   // comparison with a literal
//   evaluate_condition("context.review.approved", values);    // truth of a path ("context." optional)
//   evaluate_condition("!review.approved", values);           // negated truth
//
// A condition is a path alone, "!" and a path, or a path, "==" or "!=" and a literal. Operators are
// found by plain text search ("==" first, then "!=", then a leading "!"); quotes protect nothing.
// A path is a dotted walk through objects (arrays are not indexed); a path that leads nowhere is
// null. All functions here are pure and never fail.
#pragma once

#include <optional>
#include <string_view>

#include "base/white_space.h"
#include "json/value.h"

namespace tovi::core {

// The value at a dotted path: the first segment names a context value, each further segment a
// member of the object reached so far (exact keys; empty segments count). The empty path, and a
// walk through a missing key or a non-object, give none. A null value is a present null.
std::optional<json::Value> resolve_context_path(const json::Object& values, std::string_view path);
// The same without copying: the value in place, or nullptr.
const json::Value* find_context_path(const json::Object& values, std::string_view path);

bool evaluate_condition(std::string_view condition, const json::Object& values);

// The right-hand operand of a comparison: a quoted text (single or double quotes, taken as is),
// null / true / false in any ASCII case, an integer that fits 64 signed bits, a decimal float (an
// infinite or not-a-number one gives null), or else the text itself.
json::Value parse_literal(std::string_view text);

// null false; booleans themselves; numbers unless zero; strings unless, trimmed and lower-cased,
// "", "0", "no" or "false"; arrays and objects unless empty.
bool is_truthy(const json::Value& value);

// The output of a decision node: {"matched": evaluate_condition(condition, values)}.
json::Value decision_output(const json::Object& values, std::string_view condition);

// Whether nothing is left of the text once Unicode White_Space is trimmed from both ends.
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace tovi::core
