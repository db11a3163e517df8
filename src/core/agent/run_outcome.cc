#include "core/agent/run_outcome.h"

#include "base/white_space.h"

namespace tovi::core {
namespace {

bool starts_after_white_space(std::string_view text, std::string_view mark) {
  // Trimming both ends leaves the start where trimming the front alone would; a text that was all
  // white space is empty either way.
  return trim_white_space(text).substr(0, mark.size()) == mark;
}

std::string marked(std::string_view mark, std::string_view error) {
  std::string text;
  text.reserve(mark.size() + 1 + error.size());
  text.append(mark).append(" ").append(error);
  return text;
}

bool last_step_failed(const std::vector<ExecutionStep>& steps) {
  if (steps.empty()) return false;
  const ExecutionStep& last = steps.back();
  if (last.kind == kFailedStepKind || last.kind == kErrorStepKind) return true;
  // The loop stopped on its iteration budget: its text is the stop reason, not an answer.
  return last.kind == kStopStepKind && last.detail == kMaxIterationsReached;
}

}  // namespace

std::string llm_error_text(std::string_view error) { return marked(kLlmErrorMark, error); }

std::string initialization_error_text(std::string_view error) { return marked(kInitializationErrorMark, error); }

bool reads_as_failure(std::string_view text) {
  return starts_after_white_space(text, kLlmErrorMark) || starts_after_white_space(text, kInitializationErrorMark);
}

bool run_failed(const AgentRunResult& reply) {
  switch (reply.outcome) {
    case RunOutcome::Failed: return true;
    case RunOutcome::Answered: return reads_as_failure(reply.content);
    case RunOutcome::Unknown: break;
  }
  return last_step_failed(reply.steps) || reads_as_failure(reply.content);
}

}  // namespace tovi::core
