// Operating-system error texts: the system's message followed by " (os error N)".
#pragma once

#include <errno.h>

#include <string>

#include "base/result.h"

namespace tovi {

std::string os_error_text(int errnum);

// The error that `errno` holds now, as a failure value.
inline Error errno_error() { return Error{os_error_text(errno)}; }

}  // namespace tovi
