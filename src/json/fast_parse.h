// The reader's fast path for valid text: one tight pass into a value tree, built by the same tree
// builder as the careful reader's (tree_builder.h), with no error texts and no positions. Whatever
// it refuses is read again by the careful reader (reader.h), which produces the exact message and
// position; so both paths give the same result for every input. Internal to the JSON module.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace tovi::json::detail {

// Reads one value into `out`, starting at byte `pos` of `text` (whitespace before the value is
// skipped), with `open` containers already open around it (for the depth limit). True with `pos`
// just after the value when the text holds one that the careful reader would read to the same
// value. False otherwise, `out` and `pos` then left as they were (a value is placed in `out` only
// once it is whole): for every text the careful reader refuses, and for the rare valid one it
// leaves to it: a float literal too small for a double, which the careful reader reads as zero.
bool fast_read_value(std::string_view text, size_t& pos, int open, Value& out);

// Whether only whitespace follows byte `pos` of `text`.
bool only_whitespace_after(std::string_view text, size_t pos);

// parse() by the careful reader alone, never the fast path (defined with the reader): for tests
// that hold the two paths side by side.
Result<Value> parse_carefully(std::string_view text);

}  // namespace tovi::json::detail
