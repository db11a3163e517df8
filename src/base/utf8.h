// UTF-8 checks and conversions. Texts handed in by the host may hold any bytes; everything the
// library stores is valid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovi {

// Where a text stops being valid UTF-8: the length of its valid prefix, and the length of the
// invalid sequence found there (absent when the text ends inside an incomplete sequence).
struct Utf8Error {
  size_t valid_up_to = 0;
  std::optional<size_t> error_len;
};

// Absent when the whole text is valid UTF-8.
std::optional<Utf8Error> validate_utf8(std::string_view text);
inline bool is_valid_utf8(std::string_view text) { return !validate_utf8(text).has_value(); }

// "invalid utf-8 sequence of {n} bytes from index {i}" or "incomplete utf-8 byte sequence from index {i}".
std::string utf8_error_text(const Utf8Error& error);

// The text with every invalid sequence replaced by U+FFFD (one per maximal invalid part).
std::string utf8_lossy(std::string_view text);

// Length of the valid character at `pos` (pos < text.size()), or 0 when the bytes there are not one.
size_t utf8_valid_length(std::string_view text, size_t pos);

// Length of the character at `pos`: the length of a valid sequence, else the length of the
// invalid part there (at least 1).
size_t utf8_sequence_length(std::string_view text, size_t pos);

// Decodes the character at `pos` and advances `pos` past it; an invalid sequence gives U+FFFD
// and is stepped over whole.
char32_t utf8_decode(std::string_view text, size_t& pos);

// Appends the UTF-8 form of a Unicode scalar value.
void utf8_append(std::string& out, char32_t cp);

// The largest character boundary not above `n` (the text is valid UTF-8).
size_t utf8_floor_boundary(std::string_view text, size_t n);

}  // namespace tovi
