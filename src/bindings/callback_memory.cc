/*
 * Adapts one host memory store to the core's backend. Each operation forwards the store's name and
 * its arguments to the shared host handler. recall clamps the limit to 32 bits and converts the
 * host's entries into core entries in the same order.
 */
#include "bindings/callback_memory.h"

#include <algorithm>
#include <limits>

namespace tovi::bindings {
namespace {

core::MemoryEntryKind core_kind(ToviMemoryKind kind) {
  switch (kind) {
    case ToviMemoryKind::Recent: return core::MemoryEntryKind::Recent;
    case ToviMemoryKind::Summary: return core::MemoryEntryKind::Summary;
    case ToviMemoryKind::Entity: return core::MemoryEntryKind::Entity;
    case ToviMemoryKind::Preference: return core::MemoryEntryKind::Preference;
  }
  // Reached only for a kind value outside the four enumerators, which is then treated as Recent.
  return core::MemoryEntryKind::Recent;
}

}  // namespace

core::MemoryEntry memory_entry_from_host(const ToviMemoryEntry& entry) {
  core::MemoryEntry out;
  out.timestamp_ns = entry.timestamp_ns;
  out.key = entry.key;
  out.content = entry.content;
  out.score = entry.score;
  out.kind = core_kind(entry.kind);
  return out;
}

Status CallbackMemory::record(std::string_view key, std::string_view user, std::string_view assistant) {
  return handler_->record(name_, key, user, assistant);
}

Result<std::vector<core::MemoryEntry>> CallbackMemory::recall(std::string_view key, std::string_view query,
                                                              uint64_t limit) {
  // Clamps rather than truncates: a limit of 4294967301 reaches the host as 4294967295, not 5.
  auto clamped = static_cast<uint32_t>(std::min<uint64_t>(limit, std::numeric_limits<uint32_t>::max()));
  Result<std::vector<ToviMemoryEntry>> entries = handler_->recall(name_, key, query, clamped);
  if (!entries) return std::move(entries).take_error();
  std::vector<core::MemoryEntry> out;
  out.reserve(entries->size());
  for (const ToviMemoryEntry& entry : *entries) out.push_back(memory_entry_from_host(entry));
  return out;
}

Status CallbackMemory::flush(std::string_view key) { return handler_->flush(name_, key); }

Status CallbackMemory::consolidate(std::string_view key) { return handler_->consolidate(name_, key); }

}  // namespace tovi::bindings
