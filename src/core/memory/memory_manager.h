// An agent's whole memory: one router and an ordered list of stores behind a mutex.
//
// Every operation takes the manager's mutex for its walk over the stores and calls them one
// after another, in list order, blocking; the first store that fails ends the walk and its text
// is the result, unchanged (earlier stores keep what they did). `recall` asks the router before
// it takes the mutex. All calls of one agent come from its worker thread; the mutex still
// serialises them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/memory/memory_backend.h"
#include "core/memory/memory_entry.h"
#include "core/memory/memory_router.h"

namespace tovi::core {

class MemoryManager {
 public:
  // A manager over the given router and stores (the list may be empty; names may repeat).
  MemoryManager(std::unique_ptr<MemoryRouter> router, std::vector<std::unique_ptr<MemoryBackend>> stores);

  // The default memory set over the agent's memory folder: the sliding-window store (10
  // exchanges), the summary store (rebuilt every 4 exchanges, no model) and the structured
  // store, in that order, routed by a keyword router over their names. Touches no file.
  static MemoryManager with_default_memories(std::filesystem::path memory_dir);

  // Moving is for set-up only: never move a manager while one of its calls is in flight.
  MemoryManager(MemoryManager&& other) noexcept;
  MemoryManager& operator=(MemoryManager&& other) noexcept;
  MemoryManager(const MemoryManager&) = delete;
  MemoryManager& operator=(const MemoryManager&) = delete;
  ~MemoryManager();

  // Calls `record` on every store, in order, until one fails.
  Status record(std::string_view key, std::string_view user, std::string_view assistant);

  // Routes the query, asks each routed store for its share of the route's limit, and returns
  // the merged entries ranked best first (score, then newer), without repeats of the same key
  // and content, at most the route's limit of them.
  Result<std::vector<MemoryEntry>> recall(std::string_view key, std::string_view query);

  // Calls `flush` on every store, in order, until one fails.
  Status flush(std::string_view key);

  // Calls `consolidate` on every store, in order, until one fails.
  Status consolidate(std::string_view key);

 private:
  template <typename Op>
  Status for_each_store(Op op);

  std::unique_ptr<MemoryRouter> router_;
  std::mutex mutex_;  // guards the walk over stores_
  std::vector<std::unique_ptr<MemoryBackend>> stores_;
};

}  // namespace tovi::core
