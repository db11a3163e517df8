// How a run ended, and the one rule that reads it from the reply where nothing else tells.
//
// The built-in loop and the agent worker know whether a run failed and say so in the result's
// `outcome`. A host-driven loop hands back text and steps only; for its runs (and for results
// built elsewhere without an outcome) `run_failed` reads the answer the way it always has: by the
// kind of the last step and by the marks below at the start of the text.
#pragma once

#include <string>
#include <string_view>

#include "core/agent/execution_step.h"

namespace tovi::core {

// The mark that opens the reply of a run whose model calls failed for good: "LLM error: {}".
inline constexpr std::string_view kLlmErrorMark = "LLM error:";
// The mark that opens every answer of an agent (or workflow) worker whose set-up failed.
inline constexpr std::string_view kInitializationErrorMark = "Initialization error:";

// The kinds of the steps that end a run without an answer.
inline constexpr std::string_view kFailedStepKind = "failed";  // the loop gave up after its errors
inline constexpr std::string_view kErrorStepKind = "error";    // the run could not go on
inline constexpr std::string_view kStopStepKind = "stop";      // the loop stopped early
// The reply, and the detail of the "stop" step, of a turn that used up its iterations.
inline constexpr std::string_view kMaxIterationsReached = "Max iterations reached.";

// "LLM error: {error}".
std::string llm_error_text(std::string_view error);
// "Initialization error: {error}".
std::string initialization_error_text(std::string_view error);

// True when the text, after leading white space, begins with one of the two marks (exact case,
// colon included).
bool reads_as_failure(std::string_view text);

// True when the reply reports a failed run:
//   Failed   -> always;
//   Answered -> when the answer reads as a failure (a model answer that opens with a mark has
//               always been taken for the failure it names);
//   Unknown  -> when its last step has kind "failed" or "error", or is the "stop" step of a run
//               that used up its iterations, or its text reads as a failure.
bool run_failed(const AgentRunResult& reply);

}  // namespace tovi::core
