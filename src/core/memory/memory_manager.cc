/*
 * Owns the router and the stores and fans each call out to the stores under one mutex. Record,
 * flush and consolidate share for_each_store, which stops at the first failing status. Recall asks
 * the router for names and a limit, splits the limit across the names, and pulls each named
 * store's entries. It then ranks the entries together and drops repeats up to the limit.
 */
#include "core/memory/memory_manager.h"

#include <utility>

#include "core/memory/keyword_memory_router.h"
#include "core/memory/memory_ranking.h"
#include "core/memory/sliding_window_memory.h"
#include "core/memory/structured_memory.h"
#include "core/memory/summary_memory.h"

namespace tovi::core {

MemoryManager::MemoryManager(std::unique_ptr<MemoryRouter> router, std::vector<std::unique_ptr<MemoryBackend>> stores)
    : router_(std::move(router)), stores_(std::move(stores)) {}

MemoryManager MemoryManager::with_default_memories(std::filesystem::path memory_dir) {
  std::vector<std::unique_ptr<MemoryBackend>> stores;
  stores.push_back(std::make_unique<SlidingWindowMemory>(memory_dir, DEFAULT_MAX_EXCHANGES));
  stores.push_back(std::make_unique<SummaryMemory>(memory_dir, DEFAULT_CONSOLIDATE_AFTER));
  stores.push_back(std::make_unique<StructuredMemory>(std::move(memory_dir)));
  std::vector<std::string> names;
  // The router's choices come from the stores' own names, so it can only pick stores present in
  // this list.
  for (const auto& store : stores) names.emplace_back(store->name());
  return MemoryManager(std::make_unique<KeywordMemoryRouter>(std::move(names)), std::move(stores));
}

// The mutex is not moved: the new manager gets a fresh one, which is why moving during a call is
// ruled out.
MemoryManager::MemoryManager(MemoryManager&& other) noexcept
    : router_(std::move(other.router_)), stores_(std::move(other.stores_)) {}

MemoryManager& MemoryManager::operator=(MemoryManager&& other) noexcept {
  router_ = std::move(other.router_);
  stores_ = std::move(other.stores_);
  return *this;
}

MemoryManager::~MemoryManager() = default;

template <typename Op>
Status MemoryManager::for_each_store(Op op) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& store : stores_) {
    Status status = op(*store);
    if (!status.ok()) return status;
  }
  return ok_status();
}

Status MemoryManager::record(std::string_view key, std::string_view user, std::string_view assistant) {
  return for_each_store([&](MemoryBackend& store) { return store.record(key, user, assistant); });
}

Status MemoryManager::flush(std::string_view key) {
  return for_each_store([&](MemoryBackend& store) { return store.flush(key); });
}

Status MemoryManager::consolidate(std::string_view key) {
  return for_each_store([&](MemoryBackend& store) { return store.consolidate(key); });
}

Result<std::vector<MemoryEntry>> MemoryManager::recall(std::string_view key, std::string_view query) {
  std::vector<MemoryEntry> kept;
  if (!router_) return kept;
  MemoryRoute route = router_->route(query);
  if (route.kinds.empty() || route.limit == 0) return kept;

  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t names = route.kinds.size();
  // Ceiling division: a limit of 6 over four names asks each store for 2 (6/4=1, remainder adds
  // one), so gathered may exceed the limit before the cut below.
  const uint64_t per_store = route.limit / names + (route.limit % names != 0 ? 1 : 0);
  std::vector<MemoryEntry> gathered;
  for (const std::string& name : route.kinds) {
    MemoryBackend* chosen = nullptr;
    for (const auto& store : stores_) {
      if (store->name() == name) {
        chosen = store.get();
        break;
      }
    }
    // A routed name with no store is skipped; with duplicate names, the first store in list order
    // answers.
    if (chosen == nullptr) continue;
    Result<std::vector<MemoryEntry>> entries = chosen->recall(key, query, per_store);
    if (!entries.ok()) return std::move(entries).take_error();
    for (MemoryEntry& entry : *entries) gathered.push_back(std::move(entry));
  }

  rank_memory_entries(gathered);
  for (MemoryEntry& entry : gathered) {
    // Ranking happens before the cut, so the kept entries are the best ranked, and a dropped
    // repeat uses up no slot.
    if (kept.size() >= route.limit) break;
    bool repeat = false;
    for (const MemoryEntry& k : kept) {
      if (k.key == entry.key && k.content == entry.content) {
        repeat = true;
        break;
      }
    }
    if (!repeat) kept.push_back(std::move(entry));
  }
  return kept;
}

}  // namespace tovi::core
