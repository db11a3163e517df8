/*
 * Maps each entry kind to its prompt label; a value outside the enum, reachable through a cast,
 * falls back to "recent".
 */
#include "core/memory/memory_entry.h"

namespace tovi::core {

std::string_view memory_entry_kind_name(MemoryEntryKind kind) {
  switch (kind) {
    case MemoryEntryKind::Recent:
      return "recent";
    case MemoryEntryKind::Summary:
      return "summary";
    case MemoryEntryKind::Entity:
      return "entity";
    case MemoryEntryKind::Preference:
      return "preference";
  }
  return "recent";
}

}  // namespace tovi::core
