#include "core/memory/memory_entry.h"

namespace tovi::core {

std::string_view memory_entry_kind_name(MemoryEntryKind kind) {
  switch (kind) {
    case MemoryEntryKind::recent:
      return "recent";
    case MemoryEntryKind::summary:
      return "summary";
    case MemoryEntryKind::entity:
      return "entity";
    case MemoryEntryKind::preference:
      return "preference";
  }
  return "recent";
}

}  // namespace tovi::core
