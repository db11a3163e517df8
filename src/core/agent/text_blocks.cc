#include "core/agent/text_blocks.h"


#include "base/white_space.h"

namespace tovi::core {

// Every character that matters here is ASCII, and no byte of a multi-byte UTF-8 character is
// ever an ASCII byte, so a byte walk sees the same structure as a character walk.
std::vector<std::string_view> extract_json_objects(std::string_view text) {
  std::vector<std::string_view> spans;
  uint64_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  size_t start = std::string_view::npos;  // where the open top-level object began
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      if (depth == 0) start = i;
      ++depth;
    } else if (c == '}') {
      if (depth == 0) continue;
      --depth;
      if (depth == 0 && start != std::string_view::npos) {
        spans.push_back(text.substr(start, i + 1 - start));
        start = std::string_view::npos;
      }
    }
  }
  if (depth > 0 && start != std::string_view::npos) spans.push_back(text.substr(start));
  return spans;
}

std::vector<std::string_view> extract_fenced_blocks(std::string_view text) {
  static constexpr std::string_view kFence = "```";
  std::vector<std::string_view> blocks;
  std::string_view rest = text;
  for (;;) {
    size_t open = rest.find(kFence);
    if (open == std::string_view::npos) break;
    rest.remove_prefix(open + kFence.size());
    size_t line_end = rest.find('\n');
    if (line_end != std::string_view::npos) rest.remove_prefix(line_end + 1);
    size_t close = rest.find(kFence);
    if (close == std::string_view::npos) break;
    std::string_view block = trim_white_space(rest.substr(0, close));
    if (!block.empty()) blocks.push_back(block);
    rest.remove_prefix(close + kFence.size());
  }
  return blocks;
}

}  // namespace tovi::core
