/*
 * Defines the convenience entry points of AgentLoop and the shared ending of a turn. Each entry
 * point fills in defaults and forwards to the pure virtual run_turn. finish_with_reply appends the
 * assistant reply to the history and hands off to finish_with_message. That function checks the
 * turn's lock, records and consolidates memory, saves the session file and gives the history back
 * to the agent's kept session. unsaved_turn turns a lost lock or a failed save into a Failed
 * result carrying the error text.
 */
#include "core/agent/agent_loop.h"

#include "core/agent/agent.h"
#include "core/agent/session_state.h"

namespace tovi::core {

AgentRunResult AgentLoop::run_with_callback(Agent& agent, std::string_view session_id, std::string_view user_message,
                                            StepCallback step_callback) {
  // Goes through run_with_options rather than straight to run_turn, so both entries share one path
  // ending in a null extension.
  return run_with_options(agent, session_id, user_message, AgentRunOptions{}, std::move(step_callback));
}

AgentRunResult AgentLoop::run_with_options(Agent& agent, std::string_view session_id, std::string_view user_message,
                                           AgentRunOptions options, StepCallback step_callback) {
  return run_turn(agent, session_id, user_message, std::move(options), std::move(step_callback), nullptr);
}

AgentRunResult AgentLoop::run_with_extension(Agent& agent, std::string_view session_id,
                                             std::string_view user_message, StepCallback step_callback,
                                             LoopExtension extension) {
  // Options are always default here, so these entry points cannot pass both options and an
  // extension; only run_turn takes both.
  return run_turn(agent, session_id, user_message, AgentRunOptions{}, std::move(step_callback),
                  std::move(extension));
}

std::string AgentLoop::run(Agent& agent, std::string_view session_id, std::string_view user_message) {
  // A null callback means record_step only appends to the steps, and those are dropped here along
  // with the outcome. A Failed run's error text therefore comes back looking like an answer.
  return run_with_callback(agent, session_id, user_message, nullptr).content;
}

AgentRunResult finish_with_message(Agent& agent, std::string_view session_id, std::string_view user_message,
                                   SessionHistory& history, std::string content, std::vector<ExecutionStep> steps,
                                   RunOutcome outcome) {
  // The lock is checked before any memory write, so a turn whose lock was lost changes neither
  // memory nor the session file.
  if (Status current = agent.turn_lock_current(); !current.ok()) return unsaved_turn(std::move(current), std::move(steps));
  // Memory and session failures are dropped (and logged): the turn's answer stands either way. The
  // stores may be the host's, whose callbacks take any time: the session's save and each write of a
  // built-in store look at the lock again just before the file is replaced.
  (void)agent.memory().record(session_id, user_message, content);
  (void)agent.memory().consolidate(session_id);
  // The path is computed once and used both for the save and for keep, so the kept session is tied
  // to the same file that was just written.
  const std::filesystem::path path = session_state_path(agent.workspace().sessions_dir, session_id);
  if (Status saved = save_session_state(agent, session_id, path, history); !saved.ok()) {
    return unsaved_turn(std::move(saved), std::move(steps));
  }
  // Reached only after a successful save, so a failed save never hands the history to the kept
  // session. Moving the history here is what leaves the caller's history empty.
  agent.kept_session().keep(path, std::move(history));
  return AgentRunResult{std::move(content), std::move(steps), outcome};
}

AgentRunResult unsaved_turn(Status lost, std::vector<ExecutionStep> steps) {
  // Called only with a Status that is not ok; its message becomes the content, so callers see the
  // lock or save error as the run's text.
  return AgentRunResult{std::move(lost).take_error().message, std::move(steps), RunOutcome::Failed};
}

AgentRunResult finish_with_reply(Agent& agent, std::string_view session_id, std::string_view user_message,
                                 SessionHistory& history, std::string reply, std::vector<ExecutionStep> steps,
                                 RunOutcome outcome) {
  json::Value payload = json::Value::object();
  payload.set("role", "assistant");
  payload.set("content", reply);
  // Appended before finish_with_message so that the saved session file already holds the reply.
  push_session_message(history, std::move(payload));
  return finish_with_message(agent, session_id, user_message, history, std::move(reply), std::move(steps), outcome);
}

}  // namespace tovi::core
