// The Unicode White_Space property, and trimming by it.
#pragma once

#include <string>
#include <string_view>

namespace tovi {

bool is_white_space(char32_t cp);

// The text without White_Space characters at either end (the text must be valid UTF-8).
std::string_view trim_white_space(std::string_view text);

// ASCII lower-casing: only 'A' to 'Z' change, so byte positions stay valid.
std::string ascii_lowercase(std::string_view text);

}  // namespace tovi
