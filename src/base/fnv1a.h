// FNV-1a, 64 bits: a small hash that is the same in every process and build, for names that
// processes must agree on (lock bytes, temporary file tokens).
#pragma once

#include <cstdint>
#include <string_view>

namespace tovi {

inline constexpr uint64_t kFnv1aOffset = 14695981039346656037ull;

// The hash of `text`, or of the text hashed into `hash` so far followed by `text`.
constexpr uint64_t fnv1a(std::string_view text, uint64_t hash = kFnv1aOffset) {
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace tovi
