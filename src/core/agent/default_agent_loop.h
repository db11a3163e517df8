// The built-in agent loop: model calls and tool batches until a plain answer, the iteration
// limit or the third error of the turn.
//
// Each turn prepares the session, then repeats iterations (one model call and, when the model
// asks for tools, one batch of tool calls). It records numbered steps, emits log events with
// the target "tovi_next::agent::agent_loop", saves the session after every batch and every error
// it goes on from, and ends through finish_with_reply / finish_with_message. Its result says how
// the turn ended: Answered on the model's answer, Failed on every other end.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/agent/agent_loop.h"
#include "core/agent/run_outcome.h"

namespace tovi::core {

// Errors per turn after which the loop still goes on; the third error ends the turn.
inline constexpr uint64_t kMaxRecoveries = 2;

inline constexpr std::string_view kAgentLoopLogTarget = "tovi_next::agent::agent_loop";

class DefaultAgentLoop final : public AgentLoop {
 public:
  AgentRunResult run_turn(Agent& agent, std::string_view session_id, std::string_view user_message,
                          AgentRunOptions options, StepCallback step_callback, LoopExtension extension) override;
};

}  // namespace tovi::core
