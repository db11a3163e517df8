#include "core/workflow/workflow_policies.h"

namespace tovi::core {

// The tables here are made once and never destroyed: a workflow worker may still read them while
// the process exits.

const json::RecordSpec<RetryPolicy>& retry_policy_spec() {
  static const auto& spec = *new json::RecordSpec<RetryPolicy>(
      "RetryPolicy", {json::required("max_attempts", &RetryPolicy::max_attempts, json::u64_codec("usize"))});
  return spec;
}

const json::EnumSpec<FailurePolicy>& failure_policy_spec() {
  static const auto& spec = *new json::EnumSpec<FailurePolicy>(
      "FailurePolicy", {"continue_best_effort", "fail_workflow", "pause_for_intervention"});
  return spec;
}

const std::string& failure_policy_name(FailurePolicy policy) { return failure_policy_spec().name_of(policy); }

}  // namespace tovi::core
