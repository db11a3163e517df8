// Saving a session at the end of a batch, a recovery or a turn.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "core/message/session_message.h"

namespace tovi::core {

class Agent;

inline constexpr std::string_view kSessionLogTarget = "tovi::session";

// Writes the whole history to the session's file (atomically, creating the sessions folder when
// missing), then flushes the agent's memory stores. A failed write leaves the former file in place
// and the flush still runs; it is not reported to the turn, only logged as an error (target
// `kSessionLogTarget`, with the file's path and the system's error). Fails, writing nothing, only
// when the turn's session lock is no longer current just before the file would be replaced
// (guarded_writes.h): the turn then ends with that error (`unsaved_turn`).
Status save_session_state(Agent& agent, std::string_view session_id, const SessionHistory& history);
// The same, to the session's file path already worked out (session_state_path).
Status save_session_state(Agent& agent, std::string_view session_id, const std::filesystem::path& path,
                          const SessionHistory& history);

}  // namespace tovi::core
