/*
 * Keeps one running summary per key, plus the exchanges queued since it was last rebuilt, in a
 * pretty JSON file. `record` appends an exchange and rewrites the file. `consolidate`, once enough
 * exchanges are pending, replaces the summary with a model reply or a joined fallback and clears
 * the queue. `recall` returns the summary as one entry. `load_state` and `save_state` share the
 * mutable `written_` cache, so a load right after this store's own save can skip reading a file
 * that is unchanged.
 */
#include "core/memory/summary_memory.h"

#include <utility>

#include "base/utf8.h"
#include "base/white_space.h"
#include "core/memory/memory_file.h"
#include "core/memory/memory_file_key.h"
#include "core/memory/memory_json.h"
#include "core/memory/memory_text.h"

namespace tovi::core {
namespace {

constexpr std::string_view kLabel = "summary memory";
constexpr std::string_view kPromptHead = "Update the running summary with the new exchanges.\nCurrent summary:\n";
constexpr std::string_view kPromptMiddle = "\n\nNew exchanges:\n";
constexpr std::string_view kPromptTail = "\n\nReturn a concise summary only.";

// Pending exchanges appear as User/Assistant pairs separated by blank lines, between the current
// summary and the closing instruction.
std::string model_prompt(const SummaryState& state) {
  std::string exchanges;
  for (size_t i = 0; i < state.pending.size(); ++i) {
    if (i > 0) exchanges += "\n\n";
    exchanges += "User: " + state.pending[i].user + "\nAssistant: " + state.pending[i].assistant;
  }
  std::string prompt(kPromptHead);
  prompt += state.summary;
  prompt += kPromptMiddle;
  prompt += exchanges;
  prompt += kPromptTail;
  return prompt;
}

// The old summary (unless blank) and one sentence per exchange, joined by spaces, trimmed, and
// cut to its longest prefix of at most 600 bytes that ends on a character boundary.
std::string fallback_summary(const SummaryState& state) {
  std::string joined;
  // A blank old summary is left out so the joined text does not open with a stray space.
  std::string_view previous = trim_white_space(state.summary);
  if (!previous.empty()) joined = previous;
  for (const Exchange& exchange : state.pending) {
    if (!joined.empty()) joined += ' ';
    joined += "User asked: " + exchange.user + " Assistant replied: " + exchange.assistant;
  }
  std::string text(trim_white_space(joined));
  // For example, 700 bytes are cut to at most 600, stepping back to the start of any multibyte
  // character that straddles byte 600.
  if (text.size() > SUMMARY_FALLBACK_MAX_BYTES) text.resize(utf8_floor_boundary(text, SUMMARY_FALLBACK_MAX_BYTES));
  return text;
}

}  // namespace

std::filesystem::path summary_memory_path(const std::filesystem::path& dir, std::string_view key) {
  return dir / "summary" / (memory_file_key(key) + ".json");
}

SummaryMemory::SummaryMemory(std::filesystem::path dir, size_t consolidate_after, std::unique_ptr<SummaryModel> llm)
    : dir_(std::move(dir)), consolidate_after_(consolidate_after), llm_(std::move(llm)) {}

Status SummaryMemory::record(std::string_view key, std::string_view user, std::string_view assistant) {
  Result<SummaryState> state = load_state(key);
  if (!state.ok()) return std::move(state).take_error();
  // Both texts are made valid UTF-8 before storing. Nothing is summarized here, so pending grows
  // until `consolidate` runs.
  state->pending.push_back(Exchange{valid_utf8(user), valid_utf8(assistant), now_ns()});
  // This stamp moves on every record, and `recall` uses it as the summary entry's timestamp even
  // when only the queue changed.
  state->updated_at_ns = now_ns();
  return save_state(key, *state);
}

Result<std::vector<MemoryEntry>> SummaryMemory::recall(std::string_view key, std::string_view query,
                                                       uint64_t limit) {
  (void)query;
  std::vector<MemoryEntry> entries;
  // A zero limit returns before touching the file.
  if (limit == 0) return entries;
  Result<SummaryState> state = load_state(key);
  if (!state.ok()) return std::move(state).take_error();
  // A blank summary, as before the first consolidation, recalls nothing.
  if (trim_white_space(state->summary).empty()) return entries;
  entries.push_back(MemoryEntry{state->updated_at_ns, "summary", std::move(state->summary), SUMMARY_SCORE,
                                MemoryEntryKind::Summary});
  return entries;
}

Status SummaryMemory::flush(std::string_view key) {
  (void)key;
  return ok_status();
}

Status SummaryMemory::consolidate(std::string_view key) {
  Result<SummaryState> state = load_state(key);
  if (!state.ok()) return std::move(state).take_error();
  // With consolidate_after 4, three pending exchanges leave the state alone; at four or more,
  // every pending exchange is folded in. A value of 0 rebuilds even with nothing pending.
  if (state->pending.size() < consolidate_after_) return ok_status();
  Result<std::string> summary = rebuilt_summary(*state);
  // A model failure returns before saving, so the file keeps its exchanges pending for a later
  // call.
  if (!summary.ok()) return std::move(summary).take_error();
  state->summary = std::move(*summary);
  state->pending.clear();
  state->updated_at_ns = now_ns();
  return save_state(key, *state);
}

Result<std::string> SummaryMemory::rebuilt_summary(const SummaryState& state) {
  // Without a model the joined fallback is used, which cannot fail.
  if (!llm_) return fallback_summary(state);
  Result<std::string> reply = llm_->complete(model_prompt(state));
  if (!reply.ok()) return std::move(reply).take_error();
  // The reply is made valid UTF-8 and trimmed; an empty reply becomes an empty summary, which
  // `recall` then skips.
  return std::string(trim_white_space(valid_utf8(*reply)));
}

Result<SummaryState> SummaryMemory::load_state(std::string_view key) const {
  const std::filesystem::path path = summary_memory_path(dir_, key);
  // Anything but the very file written last (or a failed look) is read as before.
  if (written_ && written_->key == key &&
      written_->file.unchanged(path, [this] { return summary_state_to_pretty_json(written_->state); })) {
    // This hands back a copy of the cached state, so the caller's edits do not change the cache.
    return written_->state;
  }
  Result<std::optional<std::string>> text = read_memory_file(path, kLabel);
  if (!text.ok()) return std::move(text).take_error();
  if (!text->has_value()) return SummaryState{};
  Result<SummaryState> state = parse_summary_state(**text);
  if (!state.ok()) return fail("Failed to parse summary memory: " + state.error());
  return state;
}

Status SummaryMemory::save_state(std::string_view key, const SummaryState& state) const {
  // The cache is dropped before writing, so a failed write leaves no cached state that the file
  // may not match.
  written_.reset();
  const std::filesystem::path path = summary_memory_path(dir_, key);
  std::optional<FileIdentity> identity;
  Status saved = write_memory_file(path, kLabel, summary_state_to_pretty_json(state), &identity);
  // Only a successful write that reports the file's identity is cached; otherwise later loads read
  // the file.
  if (saved.ok() && identity) {
    written_ = Written{std::string(key), state, KeptFile()};
    written_->file.remember(path, identity);
  }
  return saved;
}

}  // namespace tovi::core
