// The file-name stem of every built-in memory store's file for a session key.
#pragma once

#include <string>
#include <string_view>

namespace tovi::core {

// One byte per character of the key: 'A'-'Z' lower-cased, 'a'-'z' and '0'-'9' kept, every
// other character (non-ASCII ones whatever their length) one '-'; then every '-' at either end
// removed. Runs of '-' inside stay and an empty result stays empty, so different keys may share
// one file. The result holds only 'a'-'z', '0'-'9' and '-': it can never leave its folder.
std::string memory_file_key(std::string_view key);

}  // namespace tovi::core
