#include "core/memory/memory_ranking.h"

#include <algorithm>
#include <utility>

namespace tovi::core {

bool ranks_before(const MemoryEntry& a, const MemoryEntry& b) {
  if (a.score > b.score) return true;
  if (a.score < b.score) return false;
  return a.timestamp_ns > b.timestamp_ns;
}

void rank_memory_entries(std::vector<MemoryEntry>& entries) {
  const size_t n = entries.size();
  if (n < 2) return;
  // Bottom-up merge sort between two buffers. Each merge takes from the right run only when
  // its head ranks strictly before the left run's head, which keeps equal entries in order.
  std::vector<MemoryEntry> buffer(n);
  std::vector<MemoryEntry>* from = &entries;
  std::vector<MemoryEntry>* to = &buffer;
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = std::min(lo + width, n);
      size_t hi = std::min(lo + 2 * width, n);
      size_t i = lo;
      size_t j = mid;
      size_t k = lo;
      while (i < mid && j < hi) {
        if (ranks_before((*from)[j], (*from)[i])) {
          (*to)[k++] = std::move((*from)[j++]);
        } else {
          (*to)[k++] = std::move((*from)[i++]);
        }
      }
      while (i < mid) (*to)[k++] = std::move((*from)[i++]);
      while (j < hi) (*to)[k++] = std::move((*from)[j++]);
    }
    std::swap(from, to);
  }
  if (from != &entries) entries = std::move(*from);
}

}  // namespace tovi::core
