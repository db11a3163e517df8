// The blocks a text may hold a tool call in: its top-level brace-balanced objects and its fenced
// code blocks. Pure text scans.
#pragma once

#include <string_view>
#include <vector>

namespace tovi::core {

// The top-level brace-balanced objects of a text, as views into it, in the order of their
// opening braces. Quoted stretches (also between objects) are skipped, escapes inside them
// honoured; a stray closing brace is ignored; an object still open at the end of the text runs
// to the end and is reported last.
std::vector<std::string_view> extract_json_objects(std::string_view text);

// The non-empty contents of the text's fenced code blocks, trimmed of white space. A block
// starts after the first line feed following an opening "```" (dropping a language tag) and
// ends at the next "```"; an unclosed block is not reported.
std::vector<std::string_view> extract_fenced_blocks(std::string_view text);

}  // namespace tovi::core
