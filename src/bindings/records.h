// The exported records and their byte layout (declaration order is wire order):
// `ToviToolSpec`, `ToviExecutionStep`, `ToviRunResult`, and the memory records that host
// callbacks return, `ToviMemoryEntry` and `ToviMemoryKind`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bindings/value_reader.h"
#include "bindings/value_writer.h"

namespace tovi::bindings {

// One host tool: name, description and the JSON text of its parameters.
struct ToviToolSpec {
  std::string name;
  std::string description;
  std::string parameters_json;

  bool operator==(const ToviToolSpec&) const = default;
};

// One step of an agent run.
struct ToviExecutionStep {
  uint64_t index = 0;
  std::string phase;
  std::string kind;
  std::string detail;

  bool operator==(const ToviExecutionStep&) const = default;
};

// The result of a run that also reports its steps.
struct ToviRunResult {
  std::string content;
  std::vector<ToviExecutionStep> steps;

  bool operator==(const ToviRunResult&) const = default;
};

// Numbered from 1 on the wire.
enum class ToviMemoryKind : int32_t { Recent = 1, Summary = 2, Entity = 3, Preference = 4 };

// One recalled item as a host memory store returns it.
struct ToviMemoryEntry {
  std::string key;
  std::string content;
  ToviMemoryKind kind = ToviMemoryKind::Recent;
  float score = 0;
  uint64_t timestamp_ns = 0;

  bool operator==(const ToviMemoryEntry&) const = default;
};

ToviToolSpec read_tool_spec(ValueReader& reader);
ToviExecutionStep read_execution_step(ValueReader& reader);
ToviRunResult read_run_result(ValueReader& reader);
ToviMemoryKind read_memory_kind(ValueReader& reader);
ToviMemoryEntry read_memory_entry(ValueReader& reader);

inline std::vector<ToviToolSpec> read_tool_specs(ValueReader& reader) { return reader.sequence(read_tool_spec); }
inline std::vector<ToviMemoryEntry> read_memory_entries(ValueReader& reader) {
  return reader.sequence(read_memory_entry);
}

void write_tool_spec(ValueWriter& writer, const ToviToolSpec& spec);
void write_execution_step(ValueWriter& writer, const ToviExecutionStep& step);
void write_run_result(ValueWriter& writer, const ToviRunResult& result);
void write_memory_kind(ValueWriter& writer, ToviMemoryKind kind);
void write_memory_entry(ValueWriter& writer, const ToviMemoryEntry& entry);

}  // namespace tovi::bindings
