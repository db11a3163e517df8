/*
 * Gives phase names, records numbered steps for the callback and the run's list, and shortens
 * texts for step details.
 */
#include "core/agent/execution_step.h"

#include "base/utf8.h"

namespace tovi::core {

std::string_view phase_name(AgentLoopPhase phase) {
  switch (phase) {
    case AgentLoopPhase::Understand: return "Understand";
    case AgentLoopPhase::Plan: return "Plan";
    case AgentLoopPhase::Act: return "Act";
    case AgentLoopPhase::Observe: return "Observe";
    case AgentLoopPhase::Recover: return "Recover";
    case AgentLoopPhase::Finalize: return "Finalize";
  }
  // Reached only for a value outside the enumerators, which falls back to the first phase's name.
  return "Understand";
}

void record_step(const StepCallback& step_callback, std::vector<ExecutionStep>& steps, AgentLoopPhase phase,
                 std::string_view kind, std::string detail) {
  // Numbers start at 1 from the vector's current size, so steps appended by other means shift
  // every later number.
  ExecutionStep step{steps.size() + 1, std::string(phase_name(phase)), std::string(kind), std::move(detail)};
  if (step_callback && *step_callback) (*step_callback)(step);
  steps.push_back(std::move(step));
}

std::string preview_text(std::string_view text) {
  size_t pos = 0;
  size_t chars = 0;
  while (pos < text.size() && chars < kPreviewMaxChars) {
    // Advances one UTF-8 sequence per character, so the cut never splits a multi-byte character;
    // the count is of code points, not bytes.
    pos += utf8_sequence_length(text, pos);
    ++chars;
  }
  // A text of exactly 160 characters leaves pos at the end and comes back unchanged, without
  // "...".
  if (pos >= text.size()) return std::string(text);
  std::string out(text.substr(0, pos));
  out += "...";
  return out;
}

}  // namespace tovi::core
