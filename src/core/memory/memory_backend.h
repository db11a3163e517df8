// The interface of one memory store.
//
// A store records exchanges (the user's message of a turn and the final reply) under a key,
// which is always the session id, and recalls entries for a query. The memory manager owns its
// stores and serialises every call under its own lock, on the agent's worker thread; a store has
// no lock of its own. Operations the design calls asynchronous are plain blocking calls here.
// Failures are values: the store's own message text, never an exception.
//
// Texts handed in are valid UTF-8 (the foreign interface makes host texts valid before they
// reach the core); the built-in stores still replace a broken sequence by U+FFFD rather than
// store it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/memory/memory_entry.h"

namespace tovi::core {

class MemoryBackend {
 public:
  virtual ~MemoryBackend() = default;

  // The store's name, fixed for its life; routes name stores by it, compared byte for byte.
  virtual std::string_view name() const = 0;

  // Stores one exchange under the key.
  virtual Status record(std::string_view key, std::string_view user, std::string_view assistant) = 0;

  // The store's entries for the query. The built-in stores return at most `limit` entries and
  // may ignore the query; the manager does not cut a store's list.
  virtual Result<std::vector<MemoryEntry>> recall(std::string_view key, std::string_view query,
                                                  uint64_t limit) = 0;

  // Called once the session has been saved.
  virtual Status flush(std::string_view key) = 0;

  // Called after every record. The default succeeds at once and touches nothing.
  virtual Status consolidate(std::string_view key) {
    (void)key;
    return ok_status();
  }
};

}  // namespace tovi::core
