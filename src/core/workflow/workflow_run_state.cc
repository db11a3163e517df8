/*
 * Reads and writes a workflow run's state through record tables built on first use and never
 * destroyed. The run table nests the context table, a map of node state records keyed by node id,
 * and a list of intervention records. Each status enum is mapped to names by its own table.
 * from_json, to_json and to_json_pretty all go through the run table, and write_run_status_field
 * and write_context_field let other records embed the same status and context output.
 */
#include "core/workflow/workflow_run_state.h"

#include <utility>

#include "base/no_destructor.h"
#include "core/workflow/workflow_tables.h"

namespace tovi::core {

namespace {

// An object of JSON values, read like a map of values and kept in the tree's key order.
json::Codec<json::Object> values_codec() {
  // Reading reuses the generic map reader, which gathers the values into a std::map. Writing is
  // done separately below and walks the object as it stands.
  json::Codec<std::map<std::string, json::Value>> map = json::map_of(json::value_codec());
  return json::Codec<json::Object>{
      [read = map.read](json::Source& src, json::Object& out) -> Status {
        std::map<std::string, json::Value> values;
        // On a read error, out is left as it was, because it is cleared only after the whole map
        // has been read.
        if (Status s = read(src, values); !s.ok()) return s;
        out.clear();
        // Keys come out of the std::map in ascending order, and each value is moved into out with
        // a hint at its end.
        for (auto& [key, value] : values) out.emplace_hint(out.end(), key, std::move(value));
        return ok_status();
      },
      [](json::Writer& w, const json::Object& in) {
        w.begin_object();
        // Members are written in the object's own iteration order, with each value written whole
        // by the writer.
        for (const auto& [key, value] : in) {
          w.key(key);
          w.value(value);
        }
        w.end_object();
      }};
}

}  // namespace

const json::EnumTable<WorkflowRunStatus>& run_status_table() {
  static const NoDestructor table(json::EnumTable<WorkflowRunStatus>(
      "WorkflowRunStatus", {"pending", "running", "paused", "failed", "completed", "completed_with_failures"}));
  return *table;
}

const json::EnumTable<NodeRunStatus>& node_status_table() {
  static const NoDestructor table(json::EnumTable<NodeRunStatus>(
      "NodeRunStatus", {"pending", "running", "completed", "failed", "skipped", "paused"}));
  return *table;
}

const std::string& run_status_name(WorkflowRunStatus status) { return run_status_table().name_of(status); }
const std::string& node_status_name(NodeRunStatus status) { return node_status_table().name_of(status); }

const json::RecordTable<WorkflowContext>& workflow_context_table() {
  static const NoDestructor table(json::RecordTable<WorkflowContext>(
      "WorkflowContext", {json::defaulted("values", &WorkflowContext::values, values_codec())}));
  return *table;
}

const json::RecordTable<NodeRunState>& node_run_state_table() {
  using N = NodeRunState;
  static const NoDestructor table(json::RecordTable<N>(
      "NodeRunState",
      {json::required("node_id", &N::node_id), json::required("status", &N::status, node_status_table()),
       json::required("attempts", &N::attempts, json::u64_codec("usize")),
       json::optional("started_at", &N::started_at), json::optional("completed_at", &N::completed_at),
       json::optional("last_error", &N::last_error), json::required("output_key", &N::output_key),
       json::optional("output", &N::output), json::defaulted("activated_incoming", &N::activated_incoming),
       json::optional("session_id", &N::session_id)}));
  return *table;
}

const json::RecordTable<WorkflowRunState>& workflow_run_state_table() {
  using S = WorkflowRunState;
  static const NoDestructor table(json::RecordTable<S>(
      "WorkflowRunState",
      {json::required("workflow_id", &S::workflow_id), json::required("run_id", &S::run_id),
       json::required("status", &S::status, run_status_table()), json::required("created_at", &S::created_at),
       json::required("updated_at", &S::updated_at), json::required("input", &S::input),
       json::required("context", &S::context, workflow_context_table()),
       json::required("node_states", &S::node_states, json::map_of(node_run_state_table().codec())),
       json::defaulted("pending_interventions", &S::pending_interventions,
                       json::list_of(intervention_request_table().codec())),
       json::defaulted("failed_nodes", &S::failed_nodes)}));
  return *table;
}

Result<WorkflowRunState> WorkflowRunState::from_json(std::string_view text) {
  return json::read_record_text(text, workflow_run_state_table());
}

// The compact and pretty writers share the run table, so state.json and the host's reply hold the
// same members in the same order.
std::string WorkflowRunState::to_json() const { return json::write_record_compact(*this, workflow_run_state_table()); }

std::string WorkflowRunState::to_json_pretty() const {
  return json::write_record_pretty(*this, workflow_run_state_table());
}

void write_run_status_field(json::Writer& w, WorkflowRunStatus status) {
  w.key("status");
  w.string(run_status_name(status));
}

void write_context_field(json::Writer& w, const WorkflowContext& context) {
  w.key("context");
  // The key is written here and the table writes the {"values": ...} object after it, so the
  // caller must be inside an object.
  workflow_context_table().write(w, context);
}

}  // namespace tovi::core
