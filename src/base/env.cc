/*
 * Reads environment variables, returning a copy only when the value is valid UTF-8.
 */
#include "base/env.h"

#include <cstdlib>

#include "base/utf8.h"

namespace tovi {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace tovi
