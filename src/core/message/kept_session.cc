/*
 * Lends one session's history to a turn and takes it back afterwards, so an unchanged file need
 * not be read or encoded again. `load` hands out the history, from the kept copy when the file is
 * unchanged and from disk otherwise, and marks it lent. `save` encodes only the messages added
 * since the last save and writes the file atomically. `keep` takes the history back at the turn's
 * end. `model_messages` converts payloads incrementally in the same way. Reuse is decided by
 * prefix checks on the count and last message id, and a lent history changed in place requires
 * `rewritten()`.
 */
#include "core/message/kept_session.h"

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/atomic_write.h"
#include "base/guarded_writes.h"
#include "base/debug_checks.h"
#include "base/file.h"
#include "core/message/session_file.h"

namespace tovi::core {

void KeptSession::clear() {
  path_.clear();
  lent_ = false;
  kept_ = false;
  history_.clear();
  file_.forget();
  in_file_ = 0;
  rewritten();
}

Result<SessionHistory> KeptSession::load(const std::filesystem::path& path) {
  // Kept for another session, or lent to a turn that never gave it back: nothing to trust.
  if (path != path_ || !kept_) clear();
  // The flag stays cleared until `keep` succeeds again, so a turn that never calls `keep` leaves
  // nothing trusted for the next load.
  kept_ = false;
  // The kept text is the file's whole text whenever a history is kept (see keep).
  Result<KeptFile::Look> look = file_.look(path, [this] {
    std::string text;
    for (std::string_view piece : session_file_pieces(elements_)) text.append(piece);
    return text;
  });
  // A failed look drops all kept state.
  if (!look.ok()) {
    clear();
    return fail("Failed to check session state: " + look.error());
  }
  // A non-empty `path_` here means the kept history passed the checks above; it is moved out to
  // the turn.
  if (!path_.empty() && *look == KeptFile::Look::Unchanged) {
    lent_ = true;
    return std::move(history_);
  }
  clear();
  // A missing file starts an empty history that is still lent, so the turn's save takes the
  // incremental path.
  if (*look == KeptFile::Look::Missing) {
    path_ = path;
    lent_ = true;
    return SessionHistory{};
  }
  Result<SessionHistory> history = read_session_file(path);
  // On a read error nothing is lent and `path_` is empty, so a later save writes the whole file.
  if (!history.ok()) return history;
  // The file read is not remembered: only a save of this history makes it one to keep.
  path_ = path;
  lent_ = true;
  // `in_file_` counts the messages on disk, and `keep` requires the returned history to match it.
  in_file_ = history->size();
  return history;
}

Status KeptSession::save(const std::filesystem::path& path, const SessionHistory& history, WriteStep* failed_step) {
  // A history that was not lent, or a save to another path, is written whole. Saving to the kept
  // path first drops state that will no longer match the file.
  if (!lent_ || path != path_) {
    if (path == path_) clear();
    return write_session_file(path, history, failed_step);
  }
  // When the history no longer begins with the encoded prefix, matched by count and last message
  // id, the cached encoding is discarded and rebuilt from message 0.
  if (!begins_with(history, encoded_, encoded_last_)) {
    elements_.clear();
    encoded_ = 0;
  }
  if constexpr (kDebugChecks) check_elements(history);
  // The flag tells the encoder whether elements already come before the new ones.
  append_session_elements(elements_, std::span(history).subspan(encoded_), encoded_ > 0);
  encoded_ = history.size();
  set_last_id(encoded_last_, history);
  WriteStep step = WriteStep::Write;
  std::optional<FileIdentity> identity;
  Status written =
      write_file_atomic_making_folder(path, session_file_pieces(elements_), step, &identity, &guarded_write_allowed);
  if (failed_step != nullptr) *failed_step = step;
  // A failed write, or one without an identity, leaves no file remembered, so the next `load` or
  // `keep` trusts nothing.
  file_.remember(path, written.ok() ? identity : std::nullopt);
  in_file_ = history.size();
  return written;
}

const std::vector<LlmMessage>& KeptSession::model_messages(const SessionHistory& history) {
  // A history not lent by `load` drops all kept state and is converted from scratch.
  if (!lent_) {
    // Not a turn's history: worked out whole, and nothing kept is vouched for any more.
    clear();
  } else if (!begins_with(history, viewed_, viewed_last_)) {
    model_.clear();
    viewed_ = 0;
  }
  if constexpr (kDebugChecks) check_model(history);
  model_.reserve(history.size());
  for (size_t i = viewed_; i < history.size(); ++i) {
    if (std::optional<LlmMessage> converted = LlmMessage::from_payload(history[i].payload)) {
      model_.push_back(std::move(*converted));
    }
  }
  // Only a lent history keeps its converted prefix; otherwise the next call starts over.
  viewed_ = lent_ ? history.size() : 0;
  if (lent_) set_last_id(viewed_last_, history);
  else viewed_last_.clear();
  return model_;
}

void KeptSession::rewritten() {
  elements_.clear();
  encoded_ = 0;
  encoded_last_.clear();
  model_.clear();
  viewed_ = 0;
  viewed_last_.clear();
}

bool KeptSession::begins_with(const SessionHistory& history, size_t count, const std::string& last) {
  // A count of 0 matches any history; otherwise the id of the last counted message must match.
  return history.size() >= count && (count == 0 || history[count - 1].message_id == last);
}

void KeptSession::set_last_id(std::string& out, const SessionHistory& history) {
  if (history.empty()) out.clear();
  else out.assign(history.back().message_id);
}

void KeptSession::check_elements(const SessionHistory& history) const {
  std::string fresh;
  append_session_elements(fresh, std::span(history).first(encoded_), false);
  if (fresh != elements_) changed_unseen();
}

void KeptSession::check_model(const SessionHistory& history) const {
  std::vector<LlmMessage> fresh;
  for (size_t i = 0; i < viewed_; ++i) {
    if (std::optional<LlmMessage> converted = LlmMessage::from_payload(history[i].payload)) {
      fresh.push_back(std::move(*converted));
    }
  }
  if (fresh != model_) changed_unseen();
}

void KeptSession::changed_unseen() {
  // This is called only from the debug checks, when cached encodings or model messages no longer
  // match the history.
  std::fprintf(stderr,
               "tovi: a message of the lent session history was changed in place; the turn must call "
               "KeptSession::rewritten()\n");
  std::abort();
}

void KeptSession::keep(const std::filesystem::path& path, SessionHistory history) {
  // A keep for a history that was not lent, or for another path, is ignored.
  if (!lent_ || path != path_) return;
  lent_ = false;
  // The history is kept only when the remembered file is the one saved, its size equals the saved
  // count, and every message was encoded; any mismatch clears everything.
  if (!file_.remembers(path) || history.size() != in_file_ || encoded_ != in_file_ ||
      !begins_with(history, encoded_, encoded_last_)) {
    clear();
    return;
  }
  history_ = std::move(history);
  kept_ = true;
}

}  // namespace tovi::core
