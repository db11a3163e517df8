// What an agent keeps of the session it used last, so that a turn on a long session neither reads
// and parses the whole file again nor writes every message anew: the history, the stored text of
// its messages, the model's view of them, and the session file as this agent last wrote it (a
// `KeptFile`).
//
// What is kept is used only while the file is still exactly that file, by the rule of `KeptFile`
// (device, inode, size, modification time and change time): a write by another agent or process,
// a person's edit (in place, or truncated and rewritten, or removed and made again, even with the
// old size and modification time put back), a removal all make the next load read the file again,
// as a fresh agent would. One session is kept at a time; a turn on another session lets it go.
//
// A turn borrows the history: `load` hands it out, the turn appends to it, each `save` writes it,
// and `keep` takes it back at the end of the turn. A turn that never gives it back leaves nothing
// kept. What was already written and shown to the model is not trusted blindly: `save` and
// `model_messages` look whether the history still holds as many messages as before and the same
// message last among them (by `message_id`); a history that was replaced, cut, or had messages
// taken out or put in before that one is written and shown anew, as after `rewritten`. A turn that
// changes a message in place (its id kept, another message among the first ones) must call
// `rewritten`; builds with the debug checks compare what was kept with a fresh conversion at every
// save and model view and end the process when such a change went unannounced.
// Everything here runs on the agent's worker thread; nothing is locked.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/kept_file.h"
#include "base/result.h"
#include "core/message/llm_message.h"
#include "core/message/session_message.h"

namespace tovi::core {

class KeptSession {
 public:
  // The history stored at `path`, exactly as `load_session_file` gives it and with its errors,
  // lent to the caller's turn.
  Result<SessionHistory> load(const std::filesystem::path& path);

  // `write_session_file`. For the history lent by `load` for this path, only the messages added
  // since its last save are written out; the earlier ones' text is kept from before. Any other
  // history is written whole, and what was kept for the path is dropped.
  Status save(const std::filesystem::path& path, const SessionHistory& history);

  // The model's view of the history: `LlmMessage::from_payload` of each message in order, those
  // that give nothing left out. For the lent history only the messages added since the last call
  // are converted. Valid until the next call.
  const std::vector<LlmMessage>& model_messages(const SessionHistory& history);

  // The lent history no longer begins with the messages it was handed (a loop replaced it or
  // changed one of them): its text and model view are worked out anew.
  void rewritten();

  // Takes the lent history back after the turn's last save. It is kept for the next turn when the
  // file holds exactly it; otherwise nothing is kept.
  void keep(const std::filesystem::path& path, SessionHistory history);

 private:
  void clear();
  // Whether `history` holds at least `count` messages, the last of them with the id `last`.
  static bool begins_with(const SessionHistory& history, size_t count, const std::string& last);
  // `out` becomes the message_id of the history's last message (empty for none).
  static void set_last_id(std::string& out, const SessionHistory& history);
  // The debug checks: what was kept of the first messages is what they give now.
  void check_elements(const SessionHistory& history) const;
  void check_model(const SessionHistory& history) const;
  [[noreturn]] static void changed_unseen();

  std::filesystem::path path_;
  bool lent_ = false;                // the history is out with a turn
  bool kept_ = false;                // between turns: `history_` is what the file holds
  SessionHistory history_;
  KeptFile file_;                    // the file as last written here
  size_t in_file_ = 0;               // messages the file held then
  std::string elements_;             // the stored text of the first `encoded_` messages
  size_t encoded_ = 0;
  std::string encoded_last_;         // the message_id of the last of them
  std::vector<LlmMessage> model_;    // the model's view of the first `viewed_` messages
  size_t viewed_ = 0;
  std::string viewed_last_;          // the message_id of the last of them
};

}  // namespace tovi::core
