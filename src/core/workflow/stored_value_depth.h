// How deep a JSON value may nest and still be stored in a run state that reads back.
//
// Every run file is read with the JSON reader's nesting limit (json::kMaxDepth open levels refused),
// and the deepest values of state.json sit three levels down (state, context, values; state,
// node_states, node). A value that nests deeper would be written fine but make the run unreadable
// for good, so the engine refuses it before it is stored: a start input, or a node output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/value.h"

namespace tovi::core {

// Levels of arrays and objects that a stored context value or node output may have ("[]" is one).
inline constexpr size_t kMaxStoredValueDepth = static_cast<size_t>(json::kMaxDepth) - 1 - 3;

// Whether the value nests at most `levels` levels of arrays and objects (a scalar has none). Looks
// no deeper than `levels` + 1, so any value is checked on a small stack.
bool nests_within(const json::Value& value, size_t levels);

// The text of a run input that nests deeper than kMaxStoredValueDepth.
std::string input_too_deep_message();

// The failure text of a node attempt whose output nests deeper than kMaxStoredValueDepth.
std::string output_too_deep_message(std::string_view node_id);

}  // namespace tovi::core
