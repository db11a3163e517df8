// A host memory store: one memory name of the host's `ToviMemoryHandler` behind the core's
// `MemoryBackend`.
//
// Every operation passes the store's name and its arguments to the host method of the same name;
// a failed host call is the operation's error (its failure text). Recalled entries are converted
// one for one in the host's order (kinds 1 to 4 to recent, summary, entity, preference; the 64-bit
// timestamp widened); the memory manager ranks and cuts them. All host memories of one agent
// share one handler; the store has no state of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/callback_interfaces.h"
#include "core/memory/memory_backend.h"

namespace tovi::bindings {

class CallbackMemory final : public core::MemoryBackend {
 public:
  CallbackMemory(std::string name, std::shared_ptr<ToviMemoryHandler> handler)
      : name_(std::move(name)), handler_(std::move(handler)) {}

  std::string_view name() const override { return name_; }
  Status record(std::string_view key, std::string_view user, std::string_view assistant) override;
  // A limit above the unsigned 32-bit range reaches the host as 4294967295.
  Result<std::vector<core::MemoryEntry>> recall(std::string_view key, std::string_view query,
                                                uint64_t limit) override;
  Status flush(std::string_view key) override;
  Status consolidate(std::string_view key) override;

 private:
  std::string name_;
  std::shared_ptr<ToviMemoryHandler> handler_;
};

// The core's form of one entry a host store recalled.
core::MemoryEntry memory_entry_from_host(const ToviMemoryEntry& entry);

}  // namespace tovi::bindings
