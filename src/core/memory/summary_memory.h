// The store "summary": per key, one running summary and the exchanges recorded since it was
// last rebuilt; recalled as a single entry.
//
// File: <memory folder>/summary/<memory_file_key(key)>.json, one pretty JSON object
// {"summary","pending":[{"user","assistant","timestamp_ns"}...],"updated_at_ns"}.
// `record` only queues the exchange; `consolidate` rebuilds the summary once at least
// `consolidate_after` exchanges are pending: with a model by asking it, without one by joining
// the old summary and one sentence per exchange, cut to 600 bytes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kept_file.h"
#include "base/result.h"
#include "base/time_ns.h"
#include "core/memory/memory_backend.h"
#include "core/memory/summary_model.h"

namespace tovi::core {

inline constexpr size_t DEFAULT_CONSOLIDATE_AFTER = 4;
inline constexpr size_t SUMMARY_FALLBACK_MAX_BYTES = 600;
inline constexpr float SUMMARY_SCORE = 0.9f;

// One recorded turn.
struct Exchange {
  std::string user;
  std::string assistant;
  u128 timestamp_ns = 0;

  bool operator==(const Exchange&) const = default;
};

// The content of one key's file; the default state stands for a missing file.
struct SummaryState {
  std::string summary;
  std::vector<Exchange> pending;
  u128 updated_at_ns = 0;

  bool operator==(const SummaryState&) const = default;
};

// <dir>/summary/<file key>.json
std::filesystem::path summary_memory_path(const std::filesystem::path& dir, std::string_view key);

class SummaryMemory final : public MemoryBackend {
 public:
  // Without a model (`llm` null) consolidation joins sentences instead of asking one.
  SummaryMemory(std::filesystem::path dir, size_t consolidate_after, std::unique_ptr<SummaryModel> llm = nullptr);

  std::string_view name() const override { return "summary"; }
  // Appends the exchange to the key's pending list.
  Status record(std::string_view key, std::string_view user, std::string_view assistant) override;
  // The key's summary as one entry (key "summary", score 0.9) unless it is blank or the limit
  // is 0. The query is not used.
  Result<std::vector<MemoryEntry>> recall(std::string_view key, std::string_view query, uint64_t limit) override;
  Status flush(std::string_view key) override;
  // Rebuilds the summary when at least `consolidate_after` exchanges are pending.
  Status consolidate(std::string_view key) override;

  // The key's state; a missing file is the default state.
  Result<SummaryState> load_state(std::string_view key) const;
  // Rewrites the key's file with the state.
  Status save_state(std::string_view key, const SummaryState& state) const;

 private:
  Result<std::string> rebuilt_summary(const SummaryState& state);

  std::filesystem::path dir_;
  size_t consolidate_after_;
  std::unique_ptr<SummaryModel> llm_;
  // The state this store wrote last and the file it wrote: while that file is still exactly the
  // one written (`KeptFile`), loading the key gives the state without reading the file (a turn
  // records an exchange and then looks whether to consolidate, and the next turn recalls).
  struct Written {
    std::string key;
    SummaryState state;
    KeptFile file;
  };
  mutable std::optional<Written> written_;
};

}  // namespace tovi::core
