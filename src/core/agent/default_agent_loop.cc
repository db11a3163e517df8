/*
 * Drives the built-in turn through a private Turn object that owns the history, the recorded steps
 * and a LoopState counting iterations and errors. Each pass of run records an iteration step,
 * checks the limit, then calls run_loop_iteration once. Executed tools advance the phase and save,
 * a final answer finishes the turn as Answered, and an error adds a recovery note and saves until
 * kMaxRecoveries is exceeded. Every mid-turn save goes through save(), which ends the turn with
 * unsaved_turn once the session may no longer be written.
 */
#include "core/agent/default_agent_loop.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "core/agent/agent.h"
#include "core/agent/loop_iteration.h"
#include "core/agent/session_preparation.h"
#include "core/agent/session_state.h"
#include "json/writer.h"

namespace tovi::core {
namespace {

struct LoopState {
  // Model iterations started so far; it is compared with max_iterations before being incremented,
  // so at most max_iterations model calls happen.
  uint64_t iterations = 0;
  // Errors seen this turn. It is never reset by a successful iteration, so errors count across the
  // whole turn, not only consecutive ones.
  uint64_t retries = 0;
  AgentLoopPhase phase = AgentLoopPhase::Understand;
};

// Everything one turn works on.
class Turn {
 public:
  Turn(Agent& agent, std::string_view session_id, std::string_view user_message, StepCallback step_callback)
      : agent_(agent), session_id_(session_id), user_message_(user_message), step_callback_(std::move(step_callback)) {}

  AgentRunResult run(const AgentRunOptions& options, ToolContext context) {
    Result<SessionHistory> prepared = prepare_session(agent_, session_id_, user_message_, options);
    if (!prepared.ok()) {
      record(AgentLoopPhase::Understand, kErrorStepKind, "Failed to initialize session: " + prepared.error());
      // Returns only the one error step; nothing is saved and memory is untouched.
      return AgentRunResult{prepared.error(), std::move(steps_), RunOutcome::Failed};
    }
    history_ = std::move(prepared).value();
    record(AgentLoopPhase::Understand, "start", "Starting run for session `" + std::string(session_id_) + "`");
    log_event(LogLevel::Info, kAgentLoopLogTarget, "Starting agent execution loop", {{"session_id", session_id_}});

    for (;;) {
      record(state_.phase, "iteration",
             "Iteration " + std::to_string(state_.iterations + 1) + " entered " + std::string(phase_name(state_.phase)));
      log_event(LogLevel::Info, kAgentLoopLogTarget, "Agent loop step",
                {{"phase", phase_name(state_.phase)}, {"iteration", state_.iterations}});
      // Example: with max_iterations 3, passes run at iterations 0, 1 and 2, and the fourth pass
      // stops. With 0, the turn stops before any model call, though an iteration step is still
      // recorded first.
      if (state_.iterations >= agent_.definition().max_iterations) return stop(kMaxIterationsReached);
      ++state_.iterations;

      // One model call plus at most one tool batch; the variant reports which kind of end the
      // iteration reached.
      IterationOutcome outcome = run_loop_iteration(agent_, history_, context);
      if (auto* executed = std::get_if<ToolsExecuted>(&outcome)) {
        if (std::optional<AgentRunResult> ended = after_tools(*executed)) return std::move(*ended);
      } else if (auto* final_answer = std::get_if<FinalAnswer>(&outcome)) {
        log_event(LogLevel::Info, kAgentLoopLogTarget, "Agent loop finalized successfully");
        state_.phase = AgentLoopPhase::Finalize;
        record(state_.phase, "final", "Agent produced a final response");
        // finish_with_message is used because the answer is already in the history, so nothing is
        // appended twice.
        return finish_with_message(agent_, session_id_, user_message_, history_, std::move(final_answer->answer),
                                   std::move(steps_), RunOutcome::Answered);
      } else if (std::optional<AgentRunResult> ended = after_error(std::get<IterationError>(outcome).message)) {
        return std::move(*ended);
      }
    }
  }

 private:
  void record(AgentLoopPhase phase, std::string_view kind, std::string detail) {
    record_step(step_callback_, steps_, phase, kind, std::move(detail));
  }

  // Ends the turn only when the session may not be written any more.
  std::optional<AgentRunResult> after_tools(const ToolsExecuted& executed) {
    log_event(LogLevel::Info, kAgentLoopLogTarget, "Continuing agent loop",
              {{"next_phase", phase_name(executed.next_phase)}, {"tool_calls", executed.added}});
    std::string names;
    // Records two steps per call, in call order, then one continue step naming every tool.
    // preview_text cuts arguments and outputs to keep step details short.
    for (const ExecutedToolCall& call : executed.calls) {
      record(state_.phase, "tool_call",
             "Calling tool `" + call.name + "` with args " + preview_text(json::write_compact(call.arguments)));
      record(state_.phase, "tool_result", "Tool `" + call.name + "` returned " + preview_text(call.output));
      if (!names.empty()) names += ", ";
      names += call.name;
    }
    record(state_.phase, "continue",
           "Executed tool(s): " + names + ". Advancing to " + std::string(phase_name(executed.next_phase)));
    // The phase changes only after the steps above are recorded, so those steps carry the phase
    // the tools ran in.
    state_.phase = executed.next_phase;
    return save();
  }

  // Goes on after the first two errors of the turn; the third ends it.
  std::optional<AgentRunResult> after_error(const std::string& error) {
    log_event(LogLevel::Warn, kAgentLoopLogTarget, "Retrying agent loop",
              {{"reason", error}, {"next_phase", phase_name(AgentLoopPhase::Recover)}, {"retries", state_.retries}});
    record(state_.phase, "retry", "Retrying after error: " + error);
    // Incremented after the log and retry step, which show the count before this error. With
    // kMaxRecoveries 2, the first and second errors bring retries to 1 and 2 and recover; the
    // third makes 3 and ends the turn.
    ++state_.retries;
    state_.phase = AgentLoopPhase::Recover;
    if (state_.retries <= kMaxRecoveries) {
      // The note is stored as an assistant message, so the error becomes part of the history that
      // is saved and used by later iterations.
      json::Value note = json::Value::object();
      note.set("role", "assistant");
      note.set("content", "Recovering from error: " + error);
      push_session_message(history_, std::move(note));
      return save();
    }
    // The last error becomes the answer text; finish_with_reply appends it to the history and
    // saves the session before returning Failed.
    std::string text = llm_error_text(error);
    record(AgentLoopPhase::Recover, kFailedStepKind, text);
    return finish_with_reply(agent_, session_id_, user_message_, history_, std::move(text), std::move(steps_),
                             RunOutcome::Failed);
  }

  // Saves the session so far; a turn that may not write it any more ends here.
  std::optional<AgentRunResult> save() {
    // Saves by session id only and does not touch the kept session, which is handed the history
    // only when the turn finishes.
    if (Status saved = save_session_state(agent_, session_id_, history_); !saved.ok()) {
      return unsaved_turn(std::move(saved), std::move(steps_));
    }
    return std::nullopt;
  }

  AgentRunResult stop(std::string_view reason) {
    log_event(LogLevel::Warn, kAgentLoopLogTarget, "Stopping agent loop prematurely", {{"reason", reason}});
    // Example: when the limit is hit, kMaxIterationsReached is both the stop step's detail and the
    // turn's Failed content.
    record(state_.phase, kStopStepKind, std::string(reason));
    return finish_with_reply(agent_, session_id_, user_message_, history_, std::string(reason), std::move(steps_),
                             RunOutcome::Failed);
  }

  Agent& agent_;
  // These views point into the caller's arguments, so a Turn must not outlive the run_turn call
  // that creates it.
  std::string_view session_id_;
  std::string_view user_message_;
  StepCallback step_callback_;
  LoopState state_;
  SessionHistory history_;
  std::vector<ExecutionStep> steps_;
};

}  // namespace

AgentRunResult DefaultAgentLoop::run_turn(Agent& agent, std::string_view session_id, std::string_view user_message,
                                          AgentRunOptions options, StepCallback step_callback,
                                          LoopExtension extension) {
  ToolContext context = make_tool_context(agent.workspace(), session_id, options);
  context.extension = std::move(extension);
  // The Turn is a temporary that lives only for this call, so no loop state carries over between
  // turns.
  return Turn(agent, session_id, user_message, std::move(step_callback)).run(options, std::move(context));
}

}  // namespace tovi::core
