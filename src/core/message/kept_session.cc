#include "core/message/kept_session.h"

#include <span>
#include <string_view>

#include "core/message/session_file.h"

namespace tovi::core {

void KeptSession::clear() {
  path_.clear();
  lent_ = false;
  kept_ = false;
  history_.clear();
  file_.forget();
  in_file_ = 0;
  elements_.clear();
  encoded_ = 0;
  model_.clear();
  viewed_ = 0;
}

Result<SessionHistory> KeptSession::load(const std::filesystem::path& path) {
  // Kept for another session, or lent to a turn that never gave it back: nothing to trust.
  if (path != path_ || !kept_) clear();
  kept_ = false;
  // The kept text is the file's whole text whenever a history is kept (see keep).
  Result<KeptFile::Look> look = file_.look(path, [this] {
    std::string text;
    for (std::string_view piece : session_file_pieces(elements_)) text.append(piece);
    return text;
  });
  if (!look.ok()) {
    clear();
    return fail("Failed to check session state: " + look.error());
  }
  if (!path_.empty() && *look == KeptFile::Look::Unchanged) {
    lent_ = true;
    return std::move(history_);
  }
  clear();
  if (*look == KeptFile::Look::Missing) {
    path_ = path;
    lent_ = true;
    return SessionHistory{};
  }
  FileIdentity read;
  Result<SessionHistory> history = read_session_file(path, read);
  if (!history.ok()) return history;
  // The file read is not remembered: only a save of this history makes it one to keep.
  path_ = path;
  lent_ = true;
  in_file_ = history->size();
  return history;
}

Status KeptSession::save(const std::filesystem::path& path, const SessionHistory& history) {
  if (!lent_ || path != path_) {
    if (path == path_) clear();
    return write_session_file(path, history);
  }
  if (history.size() < encoded_) rewritten();
  append_session_elements(elements_, std::span(history).subspan(encoded_), encoded_ > 0);
  encoded_ = history.size();
  WriteStep step = WriteStep::Write;
  std::optional<FileIdentity> identity;
  Status written = write_file_atomic_making_folder(path, session_file_pieces(elements_), step, &identity);
  file_.remember(path, written.ok() ? identity : std::nullopt);
  in_file_ = history.size();
  return written;
}

const std::vector<LlmMessage>& KeptSession::model_messages(const SessionHistory& history) {
  if (!lent_) {
    // Not a turn's history: worked out whole, and nothing kept is vouched for any more.
    clear();
  } else if (history.size() < viewed_) {
    model_.clear();
    viewed_ = 0;
  }
  model_.reserve(history.size());
  for (size_t i = viewed_; i < history.size(); ++i) {
    if (std::optional<LlmMessage> converted = LlmMessage::from_payload(history[i].payload)) {
      model_.push_back(std::move(*converted));
    }
  }
  viewed_ = lent_ ? history.size() : 0;
  return model_;
}

void KeptSession::rewritten() {
  elements_.clear();
  encoded_ = 0;
  model_.clear();
  viewed_ = 0;
}

void KeptSession::keep(const std::filesystem::path& path, SessionHistory history) {
  if (!lent_ || path != path_) return;
  lent_ = false;
  if (!file_.remembers(path) || history.size() != in_file_ || encoded_ != in_file_) {
    clear();
    return;
  }
  history_ = std::move(history);
  kept_ = true;
}

}  // namespace tovi::core
