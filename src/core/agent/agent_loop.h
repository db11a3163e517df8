// The agent-loop interface and the common end of every completed turn.
//
// One `run_turn` serves one user message in one named session and never fails: every error that
// ends a turn comes back as the result's content. The other entry points are defined once, on
// top of `run_turn`. Loops keep no state between runs. A run uses the agent by reference: it reads
// the agent's definition, workspace, model, tools and prompt, and changes the two things the agent
// keeps for its turns: its kept session (loaded at the start of the turn, asked for the model's
// view of the history at each model call, told when a loop rewrote the history, given the history
// at the end) and its memory (recalled, then recorded, consolidated and flushed). Nothing else of
// the agent changes. Everything runs on the agent's worker thread, blocking.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/agent/execution_step.h"
#include "core/agent/run_options.h"
#include "core/message/session_message.h"

namespace tovi::core {

class Agent;

// An opaque handle a caller may hand to a run; stored in the run's tool context. Empty = absent.
using LoopExtension = std::shared_ptr<void>;

class AgentLoop {
 public:
  virtual ~AgentLoop() = default;

  // `run_with_options` with no options.
  virtual AgentRunResult run_with_callback(Agent& agent, std::string_view session_id, std::string_view user_message,
                                           StepCallback step_callback);
  // `run_turn` without an extension: the entry `Agent::run` uses.
  virtual AgentRunResult run_with_options(Agent& agent, std::string_view session_id, std::string_view user_message,
                                          AgentRunOptions options, StepCallback step_callback);
  // `run_turn` with no options and the given extension.
  virtual AgentRunResult run_with_extension(Agent& agent, std::string_view session_id,
                                            std::string_view user_message, StepCallback step_callback,
                                            LoopExtension extension);
  // The loop proper.
  virtual AgentRunResult run_turn(Agent& agent, std::string_view session_id, std::string_view user_message,
                                  AgentRunOptions options, StepCallback step_callback,
                                  LoopExtension extension) = 0;
  // The content of `run_with_callback` without a callback; the steps are dropped.
  virtual std::string run(Agent& agent, std::string_view session_id, std::string_view user_message);
};

// A loop that runs outside the core: one JSON request text in, one reply text out. It has no
// failure result; whatever text it returns is the reply. Called on the agent's worker thread.
class AgentLoopHandler {
 public:
  virtual ~AgentLoopHandler() = default;
  virtual std::string run(std::string request) = 0;
};

// Appends {"content": reply, "role": "assistant"} to the history, then (unless the turn's session
// lock is no longer current: `unsaved_turn`) records the exchange in
// memory, consolidates it and saves the session (failures there change nothing) and returns
// {reply, steps, outcome}. The history then goes back to the agent's kept session, for the next
// turn: the caller's is left empty.
AgentRunResult finish_with_reply(Agent& agent, std::string_view session_id, std::string_view user_message,
                                 SessionHistory& history, std::string reply, std::vector<ExecutionStep> steps,
                                 RunOutcome outcome);

// The same for a history that already holds the answer: nothing is appended.
AgentRunResult finish_with_message(Agent& agent, std::string_view session_id, std::string_view user_message,
                                   SessionHistory& history, std::string content, std::vector<ExecutionStep> steps,
                                   RunOutcome outcome);

// The end of a turn that may not write its session any more (`lost`: its session lock was removed
// or replaced): a failed run whose content is the error, with the steps so far. Nothing more of the
// turn is written, and the agent's kept session is not trusted for the next turn.
AgentRunResult unsaved_turn(Status lost, std::vector<ExecutionStep> steps);

}  // namespace tovi::core
