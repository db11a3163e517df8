// One recalled memory item and its kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time_ns.h"

namespace tovi::core {

// What sort of memory an entry is. The order is fixed: the host numbers the same kinds 1 to 4.
enum class MemoryEntryKind : uint8_t {
  Recent = 0,      // a message of the sliding window
  Summary = 1,     // the running summary
  Entity = 2,      // a structured fact about the user (the user's name)
  Preference = 3,  // a structured fact about what the user likes
};

// "recent", "summary", "entity" or "preference": the text shown between square brackets in a
// prompt's memory lines.
std::string_view memory_entry_kind_name(MemoryEntryKind kind);

// One recalled item. A plain value: recall hands over owned entries.
struct MemoryEntry {
  u128 timestamp_ns = 0;  // when the remembered thing was recorded
  std::string key;        // the entry's name within its store ("recent-0", "summary", "name")
  std::string content;    // the remembered text, as it goes into the prompt
  float score = 0.0f;     // relevance, higher is better; built-in stores give 0 to 1
  MemoryEntryKind kind = MemoryEntryKind::Recent;

  bool operator==(const MemoryEntry&) const = default;
};

}  // namespace tovi::core
