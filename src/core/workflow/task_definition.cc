/*
 * Builds the JSON tables for task definitions and their targets. Both readers and field_index use
 * the same lazily built static record table, so the field order there sets the array form, the
 * written member order and the positions that field_index reports.
 */
#include "core/workflow/task_definition.h"

#include <utility>

#include "base/no_destructor.h"
#include "core/workflow/workflow_tables.h"

namespace tovi::core {


const json::TaggedTable<TaskTarget>& task_target_table() {
  // The selector returns the target's variant index, so the entries must stay in TaskTarget's
  // order: agent_id is 0 and capabilities is 1. Each entry sets its variant when read and gets its
  // value back when written.
  static const NoDestructor table(json::TaggedTable<TaskTarget>(
      "TaskTarget", [](const TaskTarget& t) { return t.index(); },
      {json::content_variant<TaskTarget, std::string>(
           "agent_id", json::string_codec(),
           [](TaskTarget& t, std::string&& id) { t = AgentIdTarget{std::move(id)}; },
           [](const TaskTarget& t) -> const std::string& { return std::get<AgentIdTarget>(t).agent_id; }),
       json::content_variant<TaskTarget, std::vector<std::string>>(
           "capabilities", json::codec_for<std::vector<std::string>>(),
           [](TaskTarget& t, std::vector<std::string>&& list) { t = CapabilitiesTarget{std::move(list)}; },
           [](const TaskTarget& t) -> const std::vector<std::string>& {
             return std::get<CapabilitiesTarget>(t).capabilities;
           })}));
  return *table;
}

const json::RecordTable<TaskDefinition>& task_definition_table() {
  // A missing id, target or prompt fails the read. A missing input_bindings leaves the map empty.
  // The target and the two policies are read through their own tables.
  static const NoDestructor table(json::RecordTable<TaskDefinition>(
      "TaskDefinition",
      {json::required("id", &TaskDefinition::id),
       json::required("target", &TaskDefinition::target, task_target_table()),
       json::required("prompt", &TaskDefinition::prompt),
       json::defaulted("input_bindings", &TaskDefinition::input_bindings),
       json::optional("input_transform", &TaskDefinition::input_transform),
       json::optional("output_transform", &TaskDefinition::output_transform),
       json::optional("output_key", &TaskDefinition::output_key),
       json::optional("retry_policy", &TaskDefinition::retry_policy, retry_policy_table()),
       json::optional("failure_policy", &TaskDefinition::failure_policy, failure_policy_table())}));
  return *table;
}

Result<TaskDefinition> TaskDefinition::from_json(std::string_view text) {
  return json::read_record_text(text, task_definition_table());
}

Result<TaskDefinition> TaskDefinition::from_content(const json::BufferedValue& value) {
  return json::read_record(value, task_definition_table());
}

std::optional<size_t> TaskDefinition::field_index(std::string_view key) {
  const auto& fields = task_definition_table().fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    // Positions are one-based: "id" gives 1 and "failure_policy" gives 9.
    if (fields[i].key == key) return i + 1;
  }
  return std::nullopt;
}

}  // namespace tovi::core
