// Every run keeps to its own folder: ids that cannot name a folder reach no file, a start never
// takes over an existing run, a start that fails before its first state save leaves no folder, a
// copied run is not resumed into its original, a torn event line cannot swallow the next event, and
// every state the engine saves reads back. Each case also shows the files of every other run left
// byte for byte as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_write.h"
#include "core/workflow/engine_test_support.h"
#include "core/workflow/stored_value_depth.h"
#include "json/writer.h"

namespace tovi::core {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using engine_testing::definition;
using engine_testing::event_lines;
using engine_testing::event_types;
using engine_testing::log_lines;
using engine_testing::parse;
using engine_testing::simple_task;

// A task node, then a human gate: a run pauses with a task folder, events and an intervention.
const char* const kTaskThenGate = R"({"id":"w","name":"W","nodes":[
    {"id":"a","kind":"task","task_id":"t"},{"id":"g","kind":"human_gate","prompt":"ok?"}],
    "edges":[{"from":"a","to":"g","transition":{"type":"always"}}]})";

// One transform node: a run that needs no task runner and completes at once.
const char* const kOneTransform =
    R"({"id":"w","name":"W","nodes":[{"id":"copy","kind":"transform","transform_id":"identity"}]})";

// Arrays nested `levels` deep ("[]" is one level).
json::Value nested(size_t levels) {
  json::Value value = json::Value::array();
  for (size_t level = 1; level < levels; ++level) {
    json::Value outer = json::Value::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

class EngineRunFoldersTest : public engine_testing::EngineFixture {
 protected:
  void build_task_then_gate() { build({definition(kTaskThenGate)}, {simple_task("t")}); }
  fs::path runs() const { return runtime->store().runs_dir(); }
};

TEST_F(EngineRunFoldersTest, RunIdsHoldingNulReachNoFile) {
  build_task_then_gate();
  const std::string victim = start("w").run_id;
  const std::string intervention = inspect(victim).pending_interventions.at(0).id;
  const FolderSnapshot before = snapshot(dir.path());

  // Cut short at the NUL, each would name an existing folder: the run, the runs folder's parent,
  // the runs folder itself, a nested path.
  for (const std::string& id : {victim + "\0"s, victim + "\0-other"s, "..\0"s, "\0"s, ".\0"s, "x\0/../.."s}) {
    const std::string refused = "Workflow run id '" + id + "' is not a valid run folder name.";
    EXPECT_EQ(runtime->inspect(id).error(), refused);
    EXPECT_EQ(runtime->resume(id).error(), refused);
    EXPECT_EQ(runtime->submit_intervention(id, intervention, "yes").error(), refused);
  }
  EXPECT_EQ(snapshot(dir.path()), before);
}

TEST_F(EngineRunFoldersTest, NodeIdsHoldingNulGetNoTaskFolder) {
  // Each of these nodes would run in another node's task folder, or in the run's own folders.
  build({definition(R"({"id":"w","name":"W","nodes":[
            {"id":"a","kind":"task","task_id":"t"},
            {"id":"a\u0000b","kind":"task","task_id":"t"},
            {"id":"a\u0000","kind":"task","task_id":"t"},
            {"id":"..\u0000","kind":"task","task_id":"t"},
            {"id":"\u0000","kind":"task","task_id":"t"}]})")},
        {simple_task("t")});
  const std::string other = start("w").run_id;
  const FolderSnapshot before = snapshot(runs());

  runner->calls.clear();
  WorkflowResponse response = start("w");
  EXPECT_EQ(response.status, WorkflowRunStatus::CompletedWithFailures);
  EXPECT_EQ(runner->called_nodes(), std::vector<std::string>{"a"});
  WorkflowRunState state = inspect(response.run_id);
  for (const std::string& node : {"a\0b"s, "a\0"s, "..\0"s, "\0"s}) {
    const NodeRunState& node_state = state.node_states.at(node);
    EXPECT_EQ(node_state.status, NodeRunStatus::Failed);
    EXPECT_EQ(node_state.last_error, "Workflow node '" + node + "' is not a valid task workspace name.");
  }
  // Only node a has a task folder; nothing was made next to the run folders.
  std::vector<std::string> task_folders;
  for (const auto& entry : fs::directory_iterator(runs() / response.run_id / "tasks")) {
    task_folders.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(task_folders, std::vector<std::string>{"a"});
  EXPECT_EQ(without_entry(snapshot(runs()), response.run_id), before);
  EXPECT_TRUE(before.count(other));
}

// A clock that gives its readings in turn and then stands still on the last one.
class ScriptedClock {
 public:
  explicit ScriptedClock(std::deque<u128> readings) : readings_(std::move(readings)) {}
  u128 read() {
    u128 reading = readings_.front();
    if (readings_.size() > 1) readings_.pop_front();
    return reading;
  }

 private:
  std::deque<u128> readings_;
};

TEST_F(EngineRunFoldersTest, AStartNeverTakesOverAnExistingRunFolder) {
  const u128 t = 1'700'000'000'000'000'000;
  struct Case {
    std::string name;
    std::deque<u128> earlier;   // the readings of the earlier starts, one each, by another runtime
    std::deque<u128> readings;  // the readings the new start gets
    u128 expected;              // the number in the new run id
  } cases[] = {
      {"the same tick on two runtimes", {t}, {t}, t + 100},
      {"a clock standing still past several runs", {t, t + 100, t + 200}, {t}, t + 300},
      {"a clock set back onto an old run", {t, t + 5'000}, {t + 5'000, t}, t + 5'100},
      {"a new reading past the taken name", {t}, {t, t + 7'000}, t + 7'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path() / ".kelvorinth");
    auto earlier = std::make_shared<ScriptedClock>(c.earlier);
    run_id_clock = [earlier] { return earlier->read(); };
    build_task_then_gate();
    for (size_t i = 0; i < c.earlier.size(); ++i) start("w");
    const FolderSnapshot before = snapshot(runs());
    ASSERT_EQ(before.count("wf-" + u128_to_string(t)), 1u);

    // A second runtime on the same workspace, while the first one still lives.
    std::unique_ptr<WorkflowRuntime> first = std::move(runtime);
    auto later = std::make_shared<ScriptedClock>(c.readings);
    run_id_clock = [later] { return later->read(); };
    build_task_then_gate();
    WorkflowResponse response = start("w");
    const std::string expected = "wf-" + u128_to_string(c.expected);
    EXPECT_EQ(response.run_id, expected);
    EXPECT_EQ(response.status, WorkflowRunStatus::Paused);
    EXPECT_EQ(inspect(expected).run_id, expected);
    EXPECT_EQ(log_lines(*runtime, expected), event_lines(response.events));
    EXPECT_EQ(without_entry(snapshot(runs()), expected), before);
  }
}

// Removes the runs' lock file once the `remove_at`th whole-file write has its bytes in its
// temporary file, just before that write looks at the lock (with named temporary files, whose
// writes call the hook). A start writes workflow.json, state.json, then interventions.json.
struct LockFileRemoval {
  fs::path lock_file;
  int remove_at = 0;
  int writes = 0;
};
LockFileRemoval removal;

void remove_lock_file_at_its_write() {
  if (++removal.writes == removal.remove_at) fs::remove(removal.lock_file);
}

TEST_F(EngineRunFoldersTest, AFailedStartLeavesItsFolderOnlyWhenItsStateWasSaved) {
  const u128 t = 1'700'000'000'000'000'000;
  const std::string run_id = "wf-" + u128_to_string(t);
  run_id_clock = [=] { return t; };
  struct Case {
    std::string name;
    bool lock_file_a_folder;  // the lock file cannot be opened
    int remove_at;            // the write during which the lock file goes (0: none)
    std::set<std::string> left;
  } cases[] = {
      {"the lock refused", true, 0, {".run-locks"}},
      {"the lock file removed while workflow.json is written", false, 1, {}},
      {"the lock file removed while state.json is written", false, 2, {}},
      // state.json is in place: the run resumes from it.
      {"the lock file removed while interventions.json is written", false, 3, {run_id}},
  };
  set_temp_file_mode_for_testing(TempFileMode::Named);
  set_temp_file_written_hook_for_testing(&remove_lock_file_at_its_write);
  struct WritesAsBefore {
    ~WritesAsBefore() {
      set_temp_file_written_hook_for_testing(nullptr);
      set_temp_file_mode_for_testing(TempFileMode::Automatic);
    }
  } writes_as_before;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path() / ".kelvorinth");
    build({definition(kOneTransform)});
    const fs::path lock_file = runs() / ".run-locks";
    if (c.lock_file_a_folder) fs::create_directories(lock_file);
    removal = {lock_file, c.remove_at, 0};

    Result<WorkflowResponse> started = runtime->start("w", json::Value::object());
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), c.lock_file_a_folder
                                   ? "Cannot lock the drive of run '" + run_id + "': " + lock_file.string() +
                                         ": Is a directory (os error 21)"
                                   : "The drive of run '" + run_id + "' is no longer held: its lock file " +
                                         lock_file.string() + " was removed or replaced since it was taken");
    EXPECT_EQ(names_in(runs()), c.left);
    if (c.left.count(run_id)) {
      EXPECT_EQ(names_in(run_dir(run_id)), (std::set<std::string>{"state.json", "tasks", "workflow.json"}));
      EXPECT_EQ(resume(run_id).status, WorkflowRunStatus::Completed);
    }
  }
}

// Starts while a tidy-up removes the runs' lock file or renames a new one over it every 0 to 2 ms:
// whichever step a start fails at, the runs folder holds only runs with a state to resume from.
TEST_F(EngineRunFoldersTest, StartsDuringATidyUpLeaveOnlyRunsWithAState) {
  constexpr int kStarts = 400;
  build({definition(kOneTransform)});
  ASSERT_TRUE(runtime->store().ensure_workspace().ok());
  const fs::path lock_file = runs() / ".run-locks";
  std::jthread tidy_up([lock_file](std::stop_token stop) {
    std::mt19937 random(1);
    std::uniform_int_distribution<int> pause_us(0, 2000);
    const fs::path fresh = fs::path(lock_file).concat(".new");
    while (!stop.stop_requested()) {
      std::error_code ec;
      if (random() % 2 == 0) {
        fs::remove(lock_file, ec);
      } else {
        std::ofstream(fresh).close();
        fs::rename(fresh, lock_file, ec);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    }
  });
  std::vector<std::string> answered;
  for (int i = 0; i < kStarts; ++i) {
    Result<WorkflowResponse> started = runtime->start("w", json::Value::object());
    if (started.ok()) {
      answered.push_back(started->run_id);
    } else {
      // The lock refused, a write refused, or a drive that cannot vouch for its writes.
      EXPECT_TRUE(started.error().starts_with("The drive of run 'wf-") ||
                  started.error().starts_with("Cannot lock the drive of run 'wf-"))
          << started.error();
    }
  }
  tidy_up.request_stop();
  tidy_up.join();

  for (const std::string& name : names_in(runs())) {
    if (name.starts_with(".")) continue;  // the lock file, the tidy-up's new one
    EXPECT_TRUE(fs::exists(runs() / name / "state.json")) << name;
  }
  for (const std::string& run_id : answered) EXPECT_EQ(inspect(run_id).status, WorkflowRunStatus::Completed);
}

TEST_F(EngineRunFoldersTest, ARunWhoseStateNamesAnotherRunIsNotResumed) {
  build_task_then_gate();
  const std::string original = start("w").run_id;
  const std::string intervention = inspect(original).pending_interventions.at(0).id;

  struct Case {
    std::string name;
    std::string folder;  // the run id asked for
    std::string stored;  // the run id in its state
  } cases[] = {
      {"a copy", "wf-copy", original},
      {"a renamed run", "wf-renamed", "wf-gone"},
      {"a state naming a run id cut short at a NUL", "wf-nul", "wf-nul\0"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy(runs() / original, runs() / c.folder, fs::copy_options::recursive);
    if (c.stored != original) {
      WorkflowRunState state = inspect(c.folder);
      state.run_id = c.stored;
      ASSERT_TRUE(runtime->store().save_state(c.folder, state).ok());
    }
    // The answer is stored in the folder asked for; the run is then refused, whatever it waits for.
    ASSERT_TRUE(runtime->submit_intervention(c.folder, intervention, "yes").ok());
    const FolderSnapshot before = snapshot(runs());
    Result<WorkflowResponse> resumed = runtime->resume(c.folder);
    ASSERT_FALSE(resumed.ok());
    EXPECT_EQ(resumed.error(), "Workflow run id '" + c.folder + "' does not match the run id '" + c.stored +
                                   "' stored in its state.");
    EXPECT_EQ(snapshot(runs()), before);
    EXPECT_FALSE(fs::exists(runs() / "wf-gone"));
  }
  // The original still resumes into its own folder.
  answer(original, "yes");
  EXPECT_EQ(resume(original).status, WorkflowRunStatus::Completed);
}

TEST_F(EngineRunFoldersTest, ATornLastLineNeverSwallowsTheNextEvent) {
  build_task_then_gate();
  struct Case {
    std::string name;
    size_t cut;  // bytes removed from the end of the log before the resume
  } cases[] = {
      {"a whole log", 0},
      {"a log cut before its last line feed", 1},
      {"a log cut inside its last line", 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run_id = start("w").run_id;
    answer(run_id, "yes");
    const fs::path log = runs() / run_id / "events.jsonl";
    std::string kept = *read_file(log);
    kept.resize(kept.size() - c.cut);
    ASSERT_TRUE(write_file_atomic(log, kept).ok());
    const FolderSnapshot before = without_entry(snapshot(runs()), run_id);

    WorkflowResponse resumed = resume(run_id);
    ASSERT_EQ(event_types(resumed.events).front(), "intervention_resolved");
    // The fragment stays a line of its own; every event of the resume is a whole line after it.
    std::string expected = kept;
    if (!expected.empty() && expected.back() != '\n') expected.push_back('\n');
    for (const std::string& line : event_lines(resumed.events)) expected += line + "\n";
    EXPECT_EQ(*read_file(log), expected);
    EXPECT_EQ(without_entry(snapshot(runs()), run_id), before);
  }
}

TEST_F(EngineRunFoldersTest, AStartRefusesAnInputThatCouldNotBeReadBack) {
  build({definition(R"({"id":"w","name":"W","nodes":[{"id":"g","kind":"human_gate","prompt":"ok?"}]})")});
  const std::string other = start("w").run_id;
  const std::string refused = "Workflow input is nested too deeply to be stored: at most " +
                              std::to_string(kMaxStoredValueDepth) + " levels of arrays and objects.";
  ASSERT_EQ(kMaxStoredValueDepth, 124u);
  struct Case {
    size_t levels;
    bool accepted;
  } cases[] = {{1, true}, {123, true}, {124, true}, {125, false}, {126, false}, {400, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    const FolderSnapshot before = snapshot(runs());
    Result<WorkflowResponse> started = runtime->start("w", nested(c.levels));
    if (!c.accepted) {
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.error(), refused);
      EXPECT_EQ(snapshot(runs()), before);
      continue;
    }
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(json::write_compact(started->context.values.at("input")),
              std::string(c.levels, '[') + std::string(c.levels, ']'));
    EXPECT_EQ(without_entry(snapshot(runs()), started->run_id), before);
    // The stored run reads back everywhere: inspect, answer, list, resume.
    EXPECT_EQ(inspect(started->run_id).input, nested(c.levels));
    answer(started->run_id, "yes");
    Result<std::vector<WorkflowRunState>> listed = runtime->list_runs();
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_TRUE(std::any_of(listed->begin(), listed->end(),
                            [&](const WorkflowRunState& run) { return run.run_id == started->run_id; }));
    EXPECT_EQ(resume(started->run_id).status, WorkflowRunStatus::Completed);
  }
  EXPECT_EQ(inspect(other).status, WorkflowRunStatus::Paused);
}

TEST_F(EngineRunFoldersTest, AnOutputThatCouldNotBeReadBackFailsTheAttempt) {
  // The transform copies the whole context, one level deeper than the input; two attempts.
  build({definition(R"({"id":"w","name":"W","nodes":[
            {"id":"copy","kind":"transform","transform_id":"identity","retry_policy":{"max_attempts":2}},
            {"id":"g","kind":"human_gate","prompt":"ok?"}],
            "edges":[{"from":"copy","to":"g","transition":{"type":"always"}}]})")});
  const std::string other = start("w").run_id;
  const std::string too_deep = "Workflow node 'copy' produced an output nested too deeply to be stored: at most " +
                               std::to_string(kMaxStoredValueDepth) + " levels of arrays and objects.";
  struct Case {
    size_t input_levels;
    std::vector<std::string> events;
  } cases[] = {
      {kMaxStoredValueDepth - 1,
       {"workflow_started", "node_ready", "node_started", "node_completed", "node_ready", "node_started",
        "intervention_requested", "workflow_paused"}},
      {kMaxStoredValueDepth,
       {"workflow_started", "node_ready", "node_started", "node_retry_scheduled", "node_ready", "node_started",
        "node_failed", "node_ready", "node_started", "intervention_requested", "workflow_paused"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input_levels);
    const FolderSnapshot before = snapshot(runs());
    WorkflowResponse response = start("w", nested(c.input_levels));
    EXPECT_EQ(event_types(response.events), c.events);
    WorkflowRunState state = inspect(response.run_id);
    const NodeRunState& copy = state.node_states.at("copy");
    if (c.input_levels < kMaxStoredValueDepth) {
      EXPECT_EQ(copy.status, NodeRunStatus::Completed);
      EXPECT_EQ(state.context.values.at("copy").as_object().at("input"), nested(c.input_levels));
    } else {
      EXPECT_EQ(copy.status, NodeRunStatus::Failed);
      EXPECT_EQ(copy.attempts, 2u);
      EXPECT_EQ(copy.last_error, too_deep);
      EXPECT_FALSE(copy.output.has_value());
      EXPECT_EQ(state.context.values.count("copy"), 0u);
      EXPECT_EQ(state.failed_nodes, std::vector<std::string>{"copy"});
      EXPECT_EQ(response.events[3], (WorkflowEvent{NodeRetryScheduledEvent{"copy", 1, too_deep}}));
      EXPECT_EQ(response.events[6], (WorkflowEvent{NodeFailedEvent{"copy", too_deep}}));
    }
    // The run stays readable: answered and resumed to its end.
    answer(response.run_id, "yes");
    EXPECT_EQ(resume(response.run_id).status, c.input_levels < kMaxStoredValueDepth
                                                  ? WorkflowRunStatus::Completed
                                                  : WorkflowRunStatus::CompletedWithFailures);
    EXPECT_EQ(without_entry(snapshot(runs()), response.run_id), before);
  }
  EXPECT_EQ(inspect(other).status, WorkflowRunStatus::Paused);
}

}  // namespace
}  // namespace tovi::core
