/*
 * Turns free text into a lower-case ASCII slug, walking it one UTF-8 sequence at a time and
 * collapsing each run of other characters to a single dash.
 */
#include "base/slugify.h"

#include "base/utf8.h"

namespace tovi {

std::string slugify(std::string_view text) {
  // Invalid bytes are treated as characters of their own: each is "other".
  std::string out;
  bool dashed = false;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = utf8_sequence_length(text, i);
    if (len == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      dashed = false;
    } else if (!dashed) {
      out.push_back('-');
      dashed = true;
    }
    i += len;
  }
  // Example: "Hi, Bob!" builds "hi-bob-", trimmed to "hi-bob"; text with no letter or digit leaves
  // only dashes.
  size_t begin = out.find_first_not_of('-');
  if (begin == std::string::npos) return "agent";
  size_t end = out.find_last_not_of('-');
  return out.substr(begin, end - begin + 1);
}

}  // namespace tovi
