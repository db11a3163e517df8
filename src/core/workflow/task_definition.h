// A task definition: one unit of agent work inside a workflow, and the target that names the
// agent which runs it.
// (examples compiled in tests/core/workflow/header_examples_test.cc)
//
//   Result<TaskDefinition> t = TaskDefinition::from_json(
//       R"({"id":"summarise","target":{"type":"agent_id","value":"writer"},"prompt":"Sum up {{ input }}"})");
//   // t->input_bindings is empty, the five optional members are none.
//
// JSON: an object with the keys id, target, prompt (required), input_bindings (default {}, null
// refused), input_transform, output_transform, output_key, retry_policy, failure_policy (null or
// missing = none); or an array of the nine values in that order. Unknown keys are skipped. The
// target is {"type": "agent_id" | "capabilities", "value": text | list of texts}, or the array
// [type, value]. Every member is written, absent ones as null.
//
// Top-level tasks are read from whole texts (errors end with " at line L column C"); a workflow
// node's inline task is read from the node's buffered value (errors without position, some texts
// differ: see the JSON module's buffered source).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "core/workflow/workflow_policies.h"
#include "json/buffered.h"

namespace tovi::core {

// The task is run by the agent registered for workflows under this id.
struct AgentIdTarget {
  std::string agent_id;
  friend bool operator==(const AgentIdTarget&, const AgentIdTarget&) = default;
};

// The task is run by the one agent whose capabilities include every listed one.
struct CapabilitiesTarget {
  std::vector<std::string> capabilities;
  friend bool operator==(const CapabilitiesTarget&, const CapabilitiesTarget&) = default;
};

using TaskTarget = std::variant<AgentIdTarget, CapabilitiesTarget>;

struct TaskDefinition {
  std::string id;
  TaskTarget target;
  // Prompt template; "{{ name }}" placeholders are filled from the task input and the run context.
  std::string prompt;
  // Input name to a dotted path in the run context values, in ascending byte order of the names.
  std::map<std::string, std::string> input_bindings;
  std::optional<std::string> input_transform;
  std::optional<std::string> output_transform;
  std::optional<std::string> output_key;
  std::optional<RetryPolicy> retry_policy;
  std::optional<FailurePolicy> failure_policy;

  // One task from a whole JSON text; the error is the reader's message with its position.
  static Result<TaskDefinition> from_json(std::string_view text);
  // One task from a buffered JSON value (a workflow node's inline "task").
  static Result<TaskDefinition> from_content(const json::BufferedValue& value);
  // Position (1 to 9) of a member name among the task's fields, compared byte for byte; none for
  // any other name, which the readers skip.
  static std::optional<size_t> field_index(std::string_view key);

  friend bool operator==(const TaskDefinition&, const TaskDefinition&) = default;
};

}  // namespace tovi::core
