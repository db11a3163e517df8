#include "core/agent/session_state.h"

#include "core/agent/agent.h"

namespace tovi::core {

Status save_session_state(Agent& agent, std::string_view session_id, const SessionHistory& history) {
  if (Status current = agent.turn_lock_current(); !current.ok()) return current;
  save_session_state(agent, session_id, session_state_path(agent.workspace().sessions_dir, session_id), history);
  return ok_status();
}

void save_session_state(Agent& agent, std::string_view session_id, const std::filesystem::path& path,
                        const SessionHistory& history) {
  (void)agent.kept_session().save(path, history);
  (void)agent.memory().flush(session_id);
}

}  // namespace tovi::core
