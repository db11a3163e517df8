/*
 * Reads and writes the exported records field by field through ValueReader and ValueWriter. Each
 * reader consumes exactly the fields its writer produces, in the same order, so the two sides of a
 * record must change together. A run result nests a sequence of execution steps, and a memory
 * entry carries its kind as a 32-bit enum number.
 */
#include "bindings/records.h"

namespace tovi::bindings {

ToviToolSpec read_tool_spec(ValueReader& reader) {
  ToviToolSpec spec;
  spec.name = reader.string();
  spec.description = reader.string();
  spec.parameters_json = reader.string();
  return spec;
}

ToviExecutionStep read_execution_step(ValueReader& reader) {
  ToviExecutionStep step;
  step.index = reader.u64();
  step.phase = reader.string();
  step.kind = reader.string();
  step.detail = reader.string();
  return step;
}

ToviRunResult read_run_result(ValueReader& reader) {
  ToviRunResult result;
  result.content = reader.string();
  result.steps = reader.sequence(read_execution_step);
  return result;
}

// The count of kinds, 4, is passed to enum_number. After a failed read, Recent is returned instead
// of casting n, so a failure never yields an out-of-range kind.
ToviMemoryKind read_memory_kind(ValueReader& reader) {
  int32_t n = reader.enum_number(4, "ToviMemoryKind");
  return reader.failed() ? ToviMemoryKind::Recent : static_cast<ToviMemoryKind>(n);
}

ToviMemoryEntry read_memory_entry(ValueReader& reader) {
  ToviMemoryEntry entry;
  entry.key = reader.string();
  entry.content = reader.string();
  // The kind sits between content and score, as in write_memory_entry.
  entry.kind = read_memory_kind(reader);
  entry.score = reader.f32();
  entry.timestamp_ns = reader.u64();
  return entry;
}

void write_tool_spec(ValueWriter& writer, const ToviToolSpec& spec) {
  writer.string(spec.name);
  writer.string(spec.description);
  writer.string(spec.parameters_json);
}

void write_execution_step(ValueWriter& writer, const ToviExecutionStep& step) {
  writer.u64(step.index);
  writer.string(step.phase);
  writer.string(step.kind);
  writer.string(step.detail);
}

void write_run_result(ValueWriter& writer, const ToviRunResult& result) {
  writer.string(result.content);
  writer.sequence(result.steps, write_execution_step);
}

// Sends the enum's own number, 1 for Recent through 4 for Preference, not a zero-based index.
void write_memory_kind(ValueWriter& writer, ToviMemoryKind kind) { writer.i32(static_cast<int32_t>(kind)); }

void write_memory_entry(ValueWriter& writer, const ToviMemoryEntry& entry) {
  writer.string(entry.key);
  writer.string(entry.content);
  write_memory_kind(writer, entry.kind);
  writer.f32(entry.score);
  writer.u64(entry.timestamp_ns);
}

}  // namespace tovi::bindings
