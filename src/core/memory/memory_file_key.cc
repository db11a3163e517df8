/*
 * Folds a session key into a file-name stem byte by byte, stepping over whole UTF-8 sequences,
 * then trims dashes from both ends.
 */
#include "core/memory/memory_file_key.h"

#include "base/utf8.h"

namespace tovi::core {

std::string memory_file_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  size_t pos = 0;
  while (pos < key.size()) {
    char c = key[pos];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else {
      out.push_back('-');
    }
    // A broken sequence counts as one character, as U+FFFD would.
    pos += utf8_sequence_length(key, pos);
  }
  // Example: "  Hi! " maps to "--hi--" and trims to "hi".
  size_t begin = out.find_first_not_of('-');
  if (begin == std::string::npos) return std::string();
  size_t end = out.find_last_not_of('-');
  return out.substr(begin, end - begin + 1);
}

}  // namespace tovi::core
