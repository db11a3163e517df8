// Execution steps: the numbered progress record of one run, delivered live to an observer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::core {

// The phase of the agent loop in which a step happens. Steps hold its display text.
enum class AgentLoopPhase : uint8_t { Understand, Plan, Act, Observe, Recover, Finalize };

// "Understand", "Plan", "Act", "Observe", "Recover" or "Finalize".
std::string_view phase_name(AgentLoopPhase phase);

// One step of a run. Steps the system records carry a phase's display text; steps returned by a
// host-driven loop carry any text and keep the host's numbers.
struct ExecutionStep {
  uint64_t index = 0;
  std::string phase;
  std::string kind;
  std::string detail;

  bool operator==(const ExecutionStep&) const = default;
};

// Receives each step at the moment it is recorded, synchronously on the run's thread. Shared and
// callable from any thread.
using StepCallback = std::shared_ptr<const std::function<void(ExecutionStep)>>;

// How a run ended, as far as the loop that ran it knows.
enum class RunOutcome : uint8_t {
  Unknown,   // a host-driven loop answered: only the text and steps tell (see run_outcome.h)
  Answered,  // the built-in loop ended on the model's answer
  Failed,    // the loop or the worker ended the run on an error: `content` is the error text
};

// The outcome of every run: the final text (or the error text that ended the run), the steps and
// how the run ended.
struct AgentRunResult {
  std::string content;
  std::vector<ExecutionStep> steps;
  RunOutcome outcome = RunOutcome::Unknown;
};

// Records a step numbered `steps.size() + 1`: the callback (when present) sees it first, then it
// is appended to `steps`.
void record_step(const StepCallback& step_callback, std::vector<ExecutionStep>& steps, AgentLoopPhase phase,
                 std::string_view kind, std::string detail);

inline constexpr size_t kPreviewMaxChars = 160;

// The text cut after 160 characters (never inside one) with "..." appended; shorter texts unchanged.
std::string preview_text(std::string_view text);

}  // namespace tovi::core
