// The retry and failure policies that a workflow, a workflow node and a task may carry.
//
// A node takes each policy from itself first, then from its task, then from its workflow; with
// none anywhere it gets one attempt and continue_best_effort.
//
// JSON: a retry policy is {"max_attempts": n} (or the one-element array [n]); a failure policy is
// its name as a string ("continue_best_effort", "fail_workflow", "pause_for_intervention"), or an
// object whose only member is the name with the value null. Both are written as null when absent.
#pragma once

#include <cstdint>
#include <string>

namespace tovi::core {

struct RetryPolicy {
  // Total number of attempts of a node, the first included; 0 and 1 both mean a single attempt.
  uint64_t max_attempts = 0;

  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

// What happens when a node has used up its attempts.
enum class FailurePolicy : uint8_t {
  ContinueBestEffort,    // the node fails, the run goes on
  FailWorkflow,          // the node fails and the run fails
  PauseForIntervention,  // the node and the run pause, and an intervention is raised
};

// The policy's JSON name, e.g. "pause_for_intervention".
const std::string& failure_policy_name(FailurePolicy policy);

}  // namespace tovi::core
