/*
 * Implements the text helpers: `valid_utf8` hands the text to a lossy UTF-8 conversion, and the
 * splitter walks whole code points and cuts at each White_Space one.
 */
#include "core/memory/memory_text.h"

#include "base/utf8.h"
#include "base/white_space.h"

namespace tovi::core {

std::string valid_utf8(std::string_view text) { return utf8_lossy(text); }

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = pos;
    char32_t cp = utf8_decode(text, next);
    // A multibyte space such as U+3000 ends the word, and the next word starts after its last
    // byte.
    if (is_white_space(cp)) {
      if (pos > start) words.push_back(text.substr(start, pos - start));
      start = next;
    }
    pos = next;
  }
  if (pos > start) words.push_back(text.substr(start, pos - start));
  return words;
}

}  // namespace tovi::core
