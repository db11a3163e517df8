/*
 * Checks the single-line JSON form of workflow events. Each event kind is written as an object
 * whose first member is type, with the value workflow_event_type gives, followed by the event's
 * own members in declaration order. Strings are escaped so that no raw newline reaches the output,
 * and write_workflow_event appends one event to an open json::Writer, so events can form an array.
 */
#include "core/workflow/workflow_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovi::core {
namespace {

TEST(WorkflowEventJson, WritesEveryKindWithTypeFirstAndMembersInOrder) {
  const std::vector<std::pair<WorkflowEvent, std::string>> cases = {
      {WorkflowStartedEvent{"w", "wf-1"}, R"({"type":"workflow_started","workflow_id":"w","run_id":"wf-1"})"},
      {NodeReadyEvent{"a"}, R"({"type":"node_ready","node_id":"a"})"},
      {NodeStartedEvent{"a", 1}, R"({"type":"node_started","node_id":"a","attempt":1})"},
      {NodeCompletedEvent{"a", "out"}, R"({"type":"node_completed","node_id":"a","output_key":"out"})"},
      {NodeFailedEvent{"a", "boom"}, R"({"type":"node_failed","node_id":"a","error":"boom"})"},
      {NodeRetryScheduledEvent{"a", 18446744073709551615u, "e"},
       R"({"type":"node_retry_scheduled","node_id":"a","attempt":18446744073709551615,"error":"e"})"},
      {NodeSkippedEvent{"a"}, R"({"type":"node_skipped","node_id":"a"})"},
      {InterventionRequestedEvent{"int-1", "g", "human_gate"},
       R"({"type":"intervention_requested","intervention_id":"int-1","node_id":"g","reason":"human_gate"})"},
      {InterventionResolvedEvent{"int-1", "g"},
       R"({"type":"intervention_resolved","intervention_id":"int-1","node_id":"g"})"},
      {WorkflowPausedEvent{"wf-1", "Human intervention required"},
       R"({"type":"workflow_paused","run_id":"wf-1","reason":"Human intervention required"})"},
      {WorkflowCompletedEvent{"wf-1", WorkflowRunStatus::CompletedWithFailures},
       R"({"type":"workflow_completed","run_id":"wf-1","status":"completed_with_failures"})"},
  };
  for (const auto& [event, text] : cases) {
    EXPECT_EQ(workflow_event_to_json(event), text);
    // The text must begin with the type member holding workflow_event_type of the same event.
    EXPECT_EQ(text.find(R"({"type":")" + workflow_event_type(event) + "\""), 0u) << text;
  }
}

TEST(WorkflowEventJson, EscapesErrorTextsOntoOneLine) {
  std::string line = workflow_event_to_json(NodeFailedEvent{"a", "line 1\nline \"2\"\t\\ /\x01 \xC3\xA9"});
  EXPECT_EQ(line, "{\"type\":\"node_failed\",\"node_id\":\"a\",\"error\":\"line 1\\nline \\\"2\\\"\\t\\\\ /\\u0001 \xC3\xA9\"}");
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(WorkflowEventJson, WritesAsAnArrayElement) {
  std::string out;
  json::Writer w(out);
  // Each call writes one object into the open array, and the writer places the comma between them.
  w.begin_array();
  write_workflow_event(w, NodeReadyEvent{"a"});
  write_workflow_event(w, NodeSkippedEvent{"b"});
  w.end_array();
  EXPECT_EQ(out, R"([{"type":"node_ready","node_id":"a"},{"type":"node_skipped","node_id":"b"}])");
}

}  // namespace
}  // namespace tovi::core
