// The ranking of memory entries: higher score first; where the scores are equal or do not
// compare (a NaN), the newer entry (larger timestamp) first; otherwise the given order stays.
#pragma once

#include <vector>

#include "core/memory/memory_entry.h"

namespace tovi::core {

// Whether `a` ranks strictly before `b`.
bool ranks_before(const MemoryEntry& a, const MemoryEntry& b);

// Sorts the entries best first, stably. With NaN scores the pairwise order is not a strict
// weak order; this sort is a plain merge sort that never relies on one, so such input still
// gives a well-defined permutation (and the same order as any stable sort when it is one).
void rank_memory_entries(std::vector<MemoryEntry>& entries);

}  // namespace tovi::core
