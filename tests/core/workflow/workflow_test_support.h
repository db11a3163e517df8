// Small helpers shared by the workflow record and store tests.
#pragma once

#include <string>
#include <string_view>

namespace tovi::core::testing {

// The reader's position suffix on line 1.
inline std::string at(std::string_view message, size_t column) {
  return std::string(message) + " at line 1 column " + std::to_string(column);
}

// The suffix at the last byte of a one-line text (where a record closing there reports).
inline std::string at_end(std::string_view message, std::string_view text) { return at(message, text.size()); }

// The suffix at the last byte of the last occurrence of `fragment` in a one-line text.
inline std::string at_last(std::string_view message, std::string_view text, std::string_view fragment) {
  return at(message, text.rfind(fragment) + fragment.size());
}

}  // namespace tovi::core::testing
