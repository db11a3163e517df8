// Environment variables as the system reads them.
#pragma once

#include <optional>
#include <string>

namespace tovi {

// The variable's value when it is set to valid UTF-8 text (an empty value counts as set); absent
// when it is not set or its value is not valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace tovi
