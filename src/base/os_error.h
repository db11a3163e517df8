// Operating-system error texts: the system's message followed by " (os error N)".
#pragma once

#include <string>

namespace tovi {

std::string os_error_text(int errnum);

}  // namespace tovi
