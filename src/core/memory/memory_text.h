// Text helpers shared by the router and the stores: whitespace is the Unicode White_Space
// property, lower-casing touches only 'A' to 'Z'.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovi::core {

// The text itself when it is valid UTF-8, else a copy with each broken sequence replaced by
// U+FFFD, so no scan decodes past a broken sequence and no store writes what it cannot read.
std::string valid_utf8(std::string_view text);

// The pieces of a valid UTF-8 text between runs of whitespace, empty pieces left out.
std::vector<std::string_view> split_white_space(std::string_view text);

// Whether `text` contains `needle` anywhere (a plain substring test).
inline bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

}  // namespace tovi::core
