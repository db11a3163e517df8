// One thing that happened in a workflow run: a line of the run's events.jsonl and an element of
// the event list that a start or resume answers with. Events are written only, never read back.
// (examples compiled in tests/core/workflow/header_examples_test.cc)
//
//   std::string line = workflow_event_to_json(NodeStartedEvent{"a", 1});
//   // {"type":"node_started","node_id":"a","attempt":1}
//
// JSON (compact only): one object, "type" with the kind's name first, then the kind's members in
// the order declared below (not alphabetical). Strings are escaped, so an event never spans lines.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/workflow/workflow_run_state.h"
#include "json/writer.h"

namespace tovi::core {

// The driver began a run whose status was "pending".
struct WorkflowStartedEvent {
  std::string workflow_id;
  std::string run_id;
  friend bool operator==(const WorkflowStartedEvent&, const WorkflowStartedEvent&) = default;
};

// The driver found the node ready and is about to execute it.
struct NodeReadyEvent {
  std::string node_id;
  friend bool operator==(const NodeReadyEvent&, const NodeReadyEvent&) = default;
};

// An attempt of the node began; attempts count from 1.
struct NodeStartedEvent {
  std::string node_id;
  uint64_t attempt = 0;
  friend bool operator==(const NodeStartedEvent&, const NodeStartedEvent&) = default;
};

// The node completed; its output stands in the context values under output_key.
struct NodeCompletedEvent {
  std::string node_id;
  std::string output_key;
  friend bool operator==(const NodeCompletedEvent&, const NodeCompletedEvent&) = default;
};

// The node failed for good.
struct NodeFailedEvent {
  std::string node_id;
  std::string error;
  friend bool operator==(const NodeFailedEvent&, const NodeFailedEvent&) = default;
};

// The attempt numbered `attempt` failed and the node goes back to pending for another.
struct NodeRetryScheduledEvent {
  std::string node_id;
  uint64_t attempt = 0;
  std::string error;
  friend bool operator==(const NodeRetryScheduledEvent&, const NodeRetryScheduledEvent&) = default;
};

struct NodeSkippedEvent {
  std::string node_id;
  friend bool operator==(const NodeSkippedEvent&, const NodeSkippedEvent&) = default;
};

struct InterventionRequestedEvent {
  std::string intervention_id;
  std::string node_id;
  std::string reason;
  friend bool operator==(const InterventionRequestedEvent&, const InterventionRequestedEvent&) = default;
};

// An answered intervention was applied and left the pending list.
struct InterventionResolvedEvent {
  std::string intervention_id;
  std::string node_id;
  friend bool operator==(const InterventionResolvedEvent&, const InterventionResolvedEvent&) = default;
};

struct WorkflowPausedEvent {
  std::string run_id;
  std::string reason;
  friend bool operator==(const WorkflowPausedEvent&, const WorkflowPausedEvent&) = default;
};

// The run finished: "completed", or "completed_with_failures" when nodes failed on the way.
struct WorkflowCompletedEvent {
  std::string run_id;
  WorkflowRunStatus status = WorkflowRunStatus::Completed;
  friend bool operator==(const WorkflowCompletedEvent&, const WorkflowCompletedEvent&) = default;
};

// In declaration order; the index is the kind's position.
using WorkflowEvent =
    std::variant<WorkflowStartedEvent, NodeReadyEvent, NodeStartedEvent, NodeCompletedEvent, NodeFailedEvent,
                 NodeRetryScheduledEvent, NodeSkippedEvent, InterventionRequestedEvent, InterventionResolvedEvent,
                 WorkflowPausedEvent, WorkflowCompletedEvent>;

// The kind's name, the value of "type" (e.g. "node_retry_scheduled").
const std::string& workflow_event_type(const WorkflowEvent& event);

// Appends the compact object of one event (as a value: inside an array, or after a key).
void write_workflow_event(json::Writer& w, const WorkflowEvent& event);
std::string workflow_event_to_json(const WorkflowEvent& event);

}  // namespace tovi::core
