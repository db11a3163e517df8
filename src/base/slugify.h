// The file-name key of a free text (agent names, session ids).
#pragma once

#include <string>
#include <string_view>

namespace tovi {

// ASCII letters lower-cased, ASCII digits kept, every run of other characters (non-ASCII
// included) one '-', '-' trimmed at both ends; an empty result gives "agent". Never empty.
std::string slugify(std::string_view text);

}  // namespace tovi
