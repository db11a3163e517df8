#include "core/agent/session_state.h"

#include "base/log.h"
#include "core/agent/agent.h"
#include "core/agent/workspace.h"

namespace tovi::core {

Status save_session_state(Agent& agent, std::string_view session_id, const SessionHistory& history) {
  return save_session_state(agent, session_id, session_state_path(agent.workspace().sessions_dir, session_id),
                            history);
}

Status save_session_state(Agent& agent, std::string_view session_id, const std::filesystem::path& path,
                          const SessionHistory& history) {
  WriteStep step = WriteStep::Write;
  if (Status saved = agent.kept_session().save(path, history, &step); !saved.ok()) {
    if (step == WriteStep::Refused) return saved;  // the turn's lock: the turn ends with its error
    // The turn goes on whether or not the file was written, but a session that was not saved is
    // logged.
    log_event(LogLevel::Error, kSessionLogTarget, "Failed to save session file",
              {{"path", path_text(path)}, {"error", saved.error()}});
  }
  (void)agent.memory().flush(session_id);
  return ok_status();
}

}  // namespace tovi::core
