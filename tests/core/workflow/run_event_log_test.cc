/*
 * Tests appending workflow events to a run's events.jsonl, both through log_workflow_event and
 * directly through WorkflowStore::append_event. Each event becomes one compact JSON line, written
 * in call order, and log_workflow_event also adds it to the caller's event list, but only when the
 * append succeeds. A log whose last line lacks its line feed, whether cut short or edited from
 * outside, gets one before the next event. A removed run folder is made again. Failures to open,
 * to create the folder or to write return messages and leave the list untouched.
 */
#include "core/workflow/run_event_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/atomic_write.h"
#include "base/file.h"
#include "test_support/outside_edits.h"
#include "test_support/temp_dir.h"

namespace tovi::core {
namespace {

namespace fs = std::filesystem;

// log_text returns the error inside angle brackets instead of failing, so a missing log shows up
// in the comparison that follows.
class RunEventLogTest : public ::testing::Test {
 protected:
  TempDir dir;
  WorkflowStore store{dir.path()};
  fs::path log(const std::string& run_id) const { return store.runs_dir() / run_id / "events.jsonl"; }
  std::string log_text(const std::string& run_id) const {
    Result<std::string> text = read_file(log(run_id));
    return text.ok() ? *text : "<" + text.error() + ">";
  }
};

TEST_F(RunEventLogTest, AppendsOneCompactLinePerEventInOrder) {
  std::vector<WorkflowEvent> events;
  ASSERT_TRUE(log_workflow_event(store, "wf-1", events, WorkflowStartedEvent{"w", "wf-1"}).ok());
  EXPECT_EQ(log_text("wf-1"), "{\"type\":\"workflow_started\",\"workflow_id\":\"w\",\"run_id\":\"wf-1\"}\n");
  ASSERT_TRUE(log_workflow_event(store, "wf-1", events, NodeStartedEvent{"a", 1}).ok());
  // The line feed in the error is written as the escape \n, keeping the event on one line.
  ASSERT_TRUE(log_workflow_event(store, "wf-1", events, NodeFailedEvent{"a", "two\nlines"}).ok());
  EXPECT_EQ(log_text("wf-1"),
            "{\"type\":\"workflow_started\",\"workflow_id\":\"w\",\"run_id\":\"wf-1\"}\n"
            "{\"type\":\"node_started\",\"node_id\":\"a\",\"attempt\":1}\n"
            "{\"type\":\"node_failed\",\"node_id\":\"a\",\"error\":\"two\\nlines\"}\n");
  // The caller's list receives the same events that were written, in the same order.
  EXPECT_EQ(events, (std::vector<WorkflowEvent>{WorkflowStartedEvent{"w", "wf-1"}, NodeStartedEvent{"a", 1},
                                                NodeFailedEvent{"a", "two\nlines"}}));

  // A later call (a resume) continues the same log with its own event list.
  std::vector<WorkflowEvent> resumed;
  // A fresh list after a resume gets only the new event, while the log keeps its three earlier
  // lines.
  ASSERT_TRUE(log_workflow_event(store, "wf-1", resumed, NodeReadyEvent{"b"}).ok());
  EXPECT_EQ(resumed.size(), 1u);
  const std::string text = log_text("wf-1");
  // 36 is the length of the node_ready line, its line feed included.
  EXPECT_EQ(text.substr(text.size() - 36), "{\"type\":\"node_ready\",\"node_id\":\"b\"}\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

TEST_F(RunEventLogTest, AnAppendCutShortIsEndedBeforeTheNextEvent) {
  const std::string line = "{\"type\":\"node_ready\",\"node_id\":\"b\"}\n";
  struct Case {
    std::string before;    // the log as an earlier append left it
    std::string expected;  // the log after one more event
  } cases[] = {
      {"", line},
      {"{\"type\":\"node_ready\",\"node_id\":\"a\"}\n", "{\"type\":\"node_ready\",\"node_id\":\"a\"}\n" + line},
      {"{\"type\":\"node_ready\",\"node_id\":\"a\"}", "{\"type\":\"node_ready\",\"node_id\":\"a\"}\n" + line},
      {"{\"type\":\"node_re", "{\"type\":\"node_re\n" + line},
  };
  // An empty log and a log that ends in a line feed are appended to as they are. A last line
  // without its feed, even one cut off mid-word, is closed with "\n" rather than repaired or
  // dropped.
  for (const Case& c : cases) {
    // Each case rewrites the same run's log, so the workspace and folder are made sure of every
    // time.
    ASSERT_TRUE(store.ensure_workspace().ok());
    fs::create_directories(store.runs_dir() / "wf-1");
    ASSERT_TRUE(write_file_atomic(log("wf-1"), c.before).ok());
    ASSERT_TRUE(store.append_event("wf-1", NodeReadyEvent{"b"}).ok());
    EXPECT_EQ(log_text("wf-1"), c.expected) << c.before;
  }
}

// A log whose last line feed someone overwrote (in place, truncated and rewritten, or removed and
// made again at the same size, with the old modification time put back) between two events:
// the next event still starts on a line of its own.
TEST_F(RunEventLogTest, AnEditedLogGetsTheNextEventOnItsOwnLine) {
  const std::string first = "{\"type\":\"node_ready\",\"node_id\":\"a\"}\n";
  // Same length as `first`: the trailing line feed is replaced by "}".
  const std::string edited = "{\"type\":\"node_ready\",\"node_id\":\"a\"}}";
  const std::string next = "{\"type\":\"node_ready\",\"node_id\":\"b\"}\n";
  for (OutsideEdit edit : kOutsideEdits) {
    SCOPED_TRACE(outside_edit_name(edit));
    TempDir d;
    WorkflowStore s(d.path());
    // The same buffers go to both calls, so the second append starts with whatever the first left
    // in them and must still notice the edit.
    StateSaveBuffers buffers;
    std::vector<WorkflowEvent> events;
    ASSERT_TRUE(log_workflow_event(s, "wf-1", events, NodeReadyEvent{"a"}, &buffers).ok());
    const fs::path path = s.runs_dir() / "wf-1" / "events.jsonl";
    ASSERT_TRUE(edit_from_outside(path, edited, edit));
    ASSERT_TRUE(log_workflow_event(s, "wf-1", events, NodeReadyEvent{"b"}, &buffers).ok());
    // The edited text is kept as found, with a line feed added before the next event.
    EXPECT_EQ(*read_file(path), edited + "\n" + next);
  }
}

TEST_F(RunEventLogTest, RemovedRunFolderIsMadeAgainWithANewLog) {
  ASSERT_TRUE(store.append_event("wf-1", NodeReadyEvent{"a"}).ok());
  fs::remove_all(store.runs_dir() / "wf-1");
  // The append makes the folder again; the old event is gone and the log holds only the new one.
  ASSERT_TRUE(store.append_event("wf-1", NodeSkippedEvent{"b"}).ok());
  EXPECT_EQ(log_text("wf-1"), "{\"type\":\"node_skipped\",\"node_id\":\"b\"}\n");
}

TEST_F(RunEventLogTest, FailedAppendLeavesTheEventOutOfTheList) {
  std::vector<WorkflowEvent> events;
  // A directory at the log's path makes the open fail with EISDIR (21).
  fs::create_directories(log("wf-1"));
  Status opened = log_workflow_event(store, "wf-1", events, NodeReadyEvent{"a"});
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "Failed to open workflow event log: Is a directory (os error 21)");
  // The list stays empty because an event is added only after its append succeeds.
  EXPECT_TRUE(events.empty());

  ASSERT_TRUE(store.ensure_workspace().ok());
  // A file where the run folder should be makes creating the folder fail; only the start of that
  // message is checked.
  ASSERT_TRUE(write_file_atomic(store.runs_dir() / "wf-2", "not a folder").ok());
  Status folder = log_workflow_event(store, "wf-2", events, NodeReadyEvent{"a"});
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().rfind("Failed to create workflow event directory: ", 0), 0u) << folder.error();
  EXPECT_TRUE(events.empty());

  // /dev/full opens normally, but every write to it fails with ENOSPC. Linking the log to it makes
  // the failure come at the write rather than at the open.
  if (fs::exists("/dev/full")) {
    fs::create_directories(store.runs_dir() / "wf-3");
    fs::create_symlink("/dev/full", log("wf-3"));
    Status full = log_workflow_event(store, "wf-3", events, NodeReadyEvent{"a"});
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error(), "Failed to append workflow event: No space left on device (os error 28)");
    EXPECT_TRUE(events.empty());
  }
}

}  // namespace
}  // namespace tovi::core
