/*
 * Writes workflow events as compact JSON objects; events are never read. Each event kind has its
 * own record table, built on first use and never destroyed. Every table starts with a write-only
 * "type" member whose name is looked up in event_types() at the kind's position in the
 * WorkflowEvent variant. write_workflow_event picks the table_of overload for the held kind
 * through std::visit, and workflow_event_to_json runs it with a fresh compact writer into a
 * string.
 */
#include "core/workflow/workflow_event.h"

#include <type_traits>
#include <vector>

#include "base/no_destructor.h"
#include "core/workflow/workflow_tables.h"
#include "json/record.h"

namespace tovi::core {

namespace {

// The names are indexed by variant position, both here through kind_index and in
// workflow_event_type through event.index(). Adding, removing or reordering a WorkflowEvent
// alternative needs the same change in this list, or events carry the wrong "type". Eleven names
// match the eleven alternatives.
const std::vector<std::string>& event_types() {
  static const NoDestructor types(std::vector<std::string>{
      "workflow_started", "node_ready",          "node_started",          "node_completed",
      "node_failed",      "node_retry_scheduled", "node_skipped",          "intervention_requested",
      "intervention_resolved", "workflow_paused", "workflow_completed"});
  return *types;
}

// Position of an event kind in WorkflowEvent.
template <typename E, size_t I = 0>
constexpr size_t kind_index() {
  if constexpr (std::is_same_v<E, std::variant_alternative_t<I, WorkflowEvent>>) {
    return I;
  } else {
    return kind_index<E, I + 1>();
  }
}

// The leading "type" member of every event.
template <typename E>
json::Field<E> type_field() {
  // The field is write-only, so it adds nothing when reading. The event value is ignored because
  // the name depends only on the type E.
  return json::write_only<E>([](json::Writer& w, const E&) {
    w.key("type");
    w.string(event_types()[kind_index<E>()]);
  });
}

template <typename E>
json::RecordTable<E> event_table(std::vector<json::Field<E>> members) {
  // Inserted at the front so "type" is written first, ahead of the kind's own members, which
  // follow in the order listed in each table_of.
  members.insert(members.begin(), type_field<E>());
  return json::RecordTable<E>("WorkflowEvent", std::move(members));
}

const json::RecordTable<WorkflowStartedEvent>& table_of(const WorkflowStartedEvent&) {
  using E = WorkflowStartedEvent;
  static const NoDestructor table(
      event_table<E>({json::required("workflow_id", &E::workflow_id), json::required("run_id", &E::run_id)}));
  return *table;
}

const json::RecordTable<NodeReadyEvent>& table_of(const NodeReadyEvent&) {
  using E = NodeReadyEvent;
  static const NoDestructor table(event_table<E>({json::required("node_id", &E::node_id)}));
  return *table;
}

const json::RecordTable<NodeStartedEvent>& table_of(const NodeStartedEvent&) {
  using E = NodeStartedEvent;
  static const NoDestructor table(
      event_table<E>({json::required("node_id", &E::node_id), json::required("attempt", &E::attempt)}));
  return *table;
}

const json::RecordTable<NodeCompletedEvent>& table_of(const NodeCompletedEvent&) {
  using E = NodeCompletedEvent;
  static const NoDestructor table(
      event_table<E>({json::required("node_id", &E::node_id), json::required("output_key", &E::output_key)}));
  return *table;
}

const json::RecordTable<NodeFailedEvent>& table_of(const NodeFailedEvent&) {
  using E = NodeFailedEvent;
  static const NoDestructor table(
      event_table<E>({json::required("node_id", &E::node_id), json::required("error", &E::error)}));
  return *table;
}

const json::RecordTable<NodeRetryScheduledEvent>& table_of(const NodeRetryScheduledEvent&) {
  using E = NodeRetryScheduledEvent;
  static const NoDestructor table(event_table<E>({json::required("node_id", &E::node_id),
                                          json::required("attempt", &E::attempt), json::required("error", &E::error)}));
  return *table;
}

const json::RecordTable<NodeSkippedEvent>& table_of(const NodeSkippedEvent&) {
  using E = NodeSkippedEvent;
  static const NoDestructor table(event_table<E>({json::required("node_id", &E::node_id)}));
  return *table;
}

const json::RecordTable<InterventionRequestedEvent>& table_of(const InterventionRequestedEvent&) {
  using E = InterventionRequestedEvent;
  static const NoDestructor table(
      event_table<E>({json::required("intervention_id", &E::intervention_id), json::required("node_id", &E::node_id),
                     json::required("reason", &E::reason)}));
  return *table;
}

const json::RecordTable<InterventionResolvedEvent>& table_of(const InterventionResolvedEvent&) {
  using E = InterventionResolvedEvent;
  static const NoDestructor table(event_table<E>(
      {json::required("intervention_id", &E::intervention_id), json::required("node_id", &E::node_id)}));
  return *table;
}

const json::RecordTable<WorkflowPausedEvent>& table_of(const WorkflowPausedEvent&) {
  using E = WorkflowPausedEvent;
  static const NoDestructor table(
      event_table<E>({json::required("run_id", &E::run_id), json::required("reason", &E::reason)}));
  return *table;
}

const json::RecordTable<WorkflowCompletedEvent>& table_of(const WorkflowCompletedEvent&) {
  using E = WorkflowCompletedEvent;
  static const NoDestructor table(
      event_table<E>({json::required("run_id", &E::run_id), json::required("status", &E::status, run_status_table())}));
  return *table;
}

}  // namespace

// Uses the same position-indexed list as type_field, so this name always equals the "type" written
// for the event.
const std::string& workflow_event_type(const WorkflowEvent& event) { return event_types()[event.index()]; }

void write_workflow_event(json::Writer& w, const WorkflowEvent& event) {
  // The table_of overload is chosen by the static type of each alternative. A new event kind
  // therefore needs its own table_of, or this call fails to compile.
  std::visit([&w](const auto& e) { table_of(e).write(w, e); }, event);
}

std::string workflow_event_to_json(const WorkflowEvent& event) {
  std::string out;
  // The writer appends to out, so the string holds exactly one compact object when returned.
  json::Writer w(out, json::Style::Compact);
  write_workflow_event(w, event);
  return out;
}

}  // namespace tovi::core
