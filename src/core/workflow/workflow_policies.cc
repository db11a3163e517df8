/*
 * Holds the JSON tables for retry and failure policies, each built on first use and never
 * destroyed. The failure policy names are listed in the same order as the FailurePolicy
 * enumerators, and failure_policy_name reads from that table.
 */
#include "core/workflow/workflow_policies.h"

#include "base/no_destructor.h"
#include "core/workflow/workflow_tables.h"

namespace tovi::core {


const json::RecordTable<RetryPolicy>& retry_policy_table() {
  static const NoDestructor table(json::RecordTable<RetryPolicy>(
      "RetryPolicy", {json::required("max_attempts", &RetryPolicy::max_attempts, json::u64_codec("usize"))}));
  return *table;
}

const json::EnumTable<FailurePolicy>& failure_policy_table() {
  static const NoDestructor table(json::EnumTable<FailurePolicy>(
      "FailurePolicy", {"continue_best_effort", "fail_workflow", "pause_for_intervention"}));
  return *table;
}

const std::string& failure_policy_name(FailurePolicy policy) { return failure_policy_table().name_of(policy); }

}  // namespace tovi::core
