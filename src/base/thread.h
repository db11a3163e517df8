// Worker threads: detached, unnamed, with a 2 MiB stack, never joined.
#pragma once

#include <functional>

#include "base/result.h"

namespace tovi {

inline constexpr size_t kWorkerStackSize = 2 * 1024 * 1024;

// Starts `body` on a new detached thread. Fails with the OS error text when no thread starts.
Status spawn_detached(std::function<void()> body);

}  // namespace tovi
