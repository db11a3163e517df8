#include "core/workflow/workflow_policies.h"

namespace tovi::core {

const json::RecordSpec<RetryPolicy>& retry_policy_spec() {
  static const json::RecordSpec<RetryPolicy> spec(
      "RetryPolicy", {json::required("max_attempts", &RetryPolicy::max_attempts, json::u64_codec("usize"))});
  return spec;
}

const json::EnumSpec<FailurePolicy>& failure_policy_spec() {
  static const json::EnumSpec<FailurePolicy> spec(
      "FailurePolicy", {"continue_best_effort", "fail_workflow", "pause_for_intervention"});
  return spec;
}

const std::string& failure_policy_name(FailurePolicy policy) { return failure_policy_spec().name_of(policy); }

}  // namespace tovi::core
