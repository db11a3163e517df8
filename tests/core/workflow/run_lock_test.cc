// Operations on one run by several runtimes over one workspace follow each other: two resumes of
// one answered run run each node once, and an answer given while a drive runs waits for it.
#include "core/workflow/run_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "core/workflow/run_work.h"
#include "engine_test_support.h"

namespace tovi::core {
namespace {

using engine_testing::definition;
using engine_testing::simple_task;

constexpr int kTasks = 12;

// Answers every attempt after a pause (long enough for another runtime to step in where nothing
// keeps it out); the first call of a drive also tells whoever waits for it.
class PausingRunner final : public TaskRunner {
 public:
  Result<TaskRunOutput> execute(const TaskDefinition&, const TaskRunRequest& request, const std::filesystem::path&,
                                std::string_view) override {
    if (!started_.exchange(true)) first_call_.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return TaskRunOutput{"done:" + request.node_id, "agent-1", {}, json::Value()};
  }
  std::future<void> first_call() { return first_call_.get_future(); }

 private:
  std::atomic<bool> started_{false};
  std::promise<void> first_call_;
};

// Gate "ask" then the task nodes t1 ... tN in a chain.
WorkflowDefinition gated_chain() {
  std::string nodes = R"([{"id":"ask","kind":"human_gate","prompt":"go?"})";
  std::string edges = R"([{"from":"ask","to":"t1","transition":{"type":"always"}})";
  for (int i = 1; i <= kTasks; ++i) {
    nodes += R"(,{"id":"t)" + std::to_string(i) + R"(","kind":"task","task_id":"work"})";
    if (i > 1) {
      edges += R"(,{"from":"t)" + std::to_string(i - 1) + R"(","to":"t)" + std::to_string(i) +
               R"(","transition":{"type":"always"}})";
    }
  }
  return definition(R"({"id":"w","name":"W","nodes":)" + nodes + "],\"edges\":" + edges + "]}");
}

class RunLockTest : public ::testing::Test {
 protected:
  WorkflowRuntime make_runtime(std::shared_ptr<TaskRunner> runner) {
    WorkflowRuntimeBuilder builder;
    builder.with_workspace_root(dir.path()).with_task_runner(std::move(runner));
    builder.with_task(simple_task("work")).with_workflow(gated_chain());
    Result<WorkflowRuntime> built = std::move(builder).build();
    EXPECT_TRUE(built.ok()) << built.error();
    if (!built.ok()) throw std::runtime_error(built.error());
    return std::move(built).value();
  }

  // A run of the chain, paused at its gate and the gate answered "yes" (not yet taken up).
  struct AnsweredRun {
    std::string run_id;
    std::string question;
  };
  AnsweredRun answered_run(WorkflowRuntime& runtime) {
    Result<WorkflowResponse> started = runtime.start("w", json::Value::object());
    EXPECT_TRUE(started.ok()) << started.error();
    if (!started.ok()) throw std::runtime_error(started.error());
    Result<WorkflowRunState> paused = runtime.inspect(started->run_id);
    EXPECT_TRUE(paused.ok() && paused->pending_interventions.size() == 1);
    if (!paused.ok() || paused->pending_interventions.empty()) throw std::runtime_error("not paused");
    AnsweredRun run{started->run_id, paused->pending_interventions[0].id};
    EXPECT_TRUE(runtime.submit_intervention(run.run_id, run.question, "yes").ok());
    return run;
  }

  // How many node_started events the run's log holds for each node.
  std::map<std::string, int> starts(const WorkflowRuntime& runtime, const std::string& run_id) {
    std::map<std::string, int> counts;
    for (const std::string& line : engine_testing::log_lines(runtime, run_id)) {
      json::Value event = engine_testing::parse(line);
      if (event.find("type")->as_string() == "node_started") ++counts[event.find("node_id")->as_string()];
    }
    return counts;
  }

  // The gate started when the run did; every task node once after the answer.
  static std::map<std::string, int> every_node_once() {
    std::map<std::string, int> counts{{"ask", 1}};
    for (int i = 1; i <= kTasks; ++i) counts["t" + std::to_string(i)] = 1;
    return counts;
  }

  TempDir dir;
};

// Whether a fresh open description could take the run's byte of the lock file now (given back).
bool run_free(const WorkflowStore& store, const std::string& run_id) {
  int fd = ::open((store.runs_dir() / ".run-locks").c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  struct flock region {};
  region.l_type = F_WRLCK;
  region.l_whence = SEEK_SET;
  region.l_start = PathLock::name_offset(run_id);
  region.l_len = 1;
  const bool free = ::fcntl(fd, F_OFD_SETLK, &region) == 0;
  ::close(fd);
  return free;
}

TEST_F(RunLockTest, HoldsTheRunsNameWhileReadingTheRun) {
  WorkflowRuntime runtime = make_runtime(std::make_shared<PausingRunner>());
  Result<WorkflowResponse> started = runtime.start("w", json::Value::object());
  ASSERT_TRUE(started.ok()) << started.error();
  const std::string run_id = started->run_id;
  const WorkflowStore& store = runtime.store();
  auto read_locked = [&]() -> Result<WorkflowRunState> {
    RunLock lock(store, run_id);  // the run id already checked
    if (!lock.held()) return fail(lock.error());
    Result<WorkflowRunState> state = store.load_state(run_id);
    // Another description of the lock file cannot have the run meanwhile, nor can another lock of
    // this thread; other runs are free, and inspecting does not ask.
    EXPECT_FALSE(run_free(store, run_id));
    EXPECT_TRUE(run_free(store, "wf-other"));
    RunLock again(store, run_id);
    EXPECT_FALSE(again.held());
    EXPECT_EQ(again.error(), "The drive of run '" + run_id +
                                 "' is held by the call this one was made from; a host callback cannot wait for it");
    EXPECT_TRUE(RunLock(store, "wf-other").held());
    EXPECT_TRUE(runtime.inspect(run_id).ok());
    EXPECT_TRUE(lock.path_lock()->still_current().ok());
    return state;
  };
  Result<WorkflowRunState> state = read_locked();
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(state->status, WorkflowRunStatus::Paused);
  EXPECT_TRUE(run_free(store, run_id));
}

// The lock file sits among the run folders: hidden, empty, and never taken for a run.
TEST_F(RunLockTest, TheLockFileIsNoRun) {
  WorkflowRuntime runtime = make_runtime(std::make_shared<PausingRunner>());
  Result<WorkflowResponse> started = runtime.start("w", json::Value::object());
  ASSERT_TRUE(started.ok()) << started.error();
  const std::filesystem::path lock_file = runtime.store().runs_dir() / ".run-locks";
  ASSERT_TRUE(std::filesystem::is_regular_file(lock_file));
  EXPECT_EQ(std::filesystem::file_size(lock_file), 0u);
  Result<std::vector<WorkflowRunState>> runs = runtime.list_runs();
  ASSERT_TRUE(runs.ok()) << runs.error();
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].run_id, started->run_id);
}

// A lock file that cannot be opened for writing: the lock is not held, with an error that names
// the run and the file, never a drive without it.
TEST_F(RunLockTest, ALockFileThatCannotBeOpenedIsAnError) {
  WorkflowStore store(dir.path());
  ASSERT_TRUE(store.ensure_workspace().ok());
  std::filesystem::create_directories(store.runs_dir() / ".run-locks");
  std::filesystem::create_directories(store.runs_dir() / "wf-1");
  RunLock lock(store, "wf-1");
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(lock.error(), "Cannot lock the drive of run 'wf-1': " + (store.runs_dir() / ".run-locks").string() +
                              ": Is a directory (os error 21)");
}

// A run that has no folder has nothing to lock: a resume or an answer for it fails at its first
// read as before, and neither the runs folder nor its lock file is made for it.
TEST_F(RunLockTest, ARunWithoutAFolderMakesNothing) {
  WorkflowStore store(dir.path() / "root");
  RunLock lock(store, "wf-missing");
  EXPECT_TRUE(lock.held());
  EXPECT_EQ(lock.error(), "");
  EXPECT_FALSE(std::filesystem::exists(store.runs_dir()));
  WorkflowRuntime runtime = make_runtime(std::make_shared<PausingRunner>());
  Result<WorkflowResponse> resumed = runtime.resume("wf-missing");
  ASSERT_FALSE(resumed.ok());
  EXPECT_EQ(resumed.error().rfind("Failed to read workflow file: ", 0), 0u) << resumed.error();
  EXPECT_FALSE(std::filesystem::exists(runtime.store().runs_dir() / ".run-locks"));
}

// Removes the runs folder's lock file during the third task, as someone cleaning the folder might.
class LockFileRemovingRunner final : public TaskRunner {
 public:
  explicit LockFileRemovingRunner(std::filesystem::path lock_file) : lock_file_(std::move(lock_file)) {}
  Result<TaskRunOutput> execute(const TaskDefinition&, const TaskRunRequest& request, const std::filesystem::path&,
                                std::string_view) override {
    if (++calls_ == 3) std::filesystem::remove(lock_file_);
    return TaskRunOutput{"done:" + request.node_id, "agent-1", {}, json::Value()};
  }

 private:
  std::filesystem::path lock_file_;
  int calls_ = 0;
};

// A drive whose lock file was removed under it (another process could now take the run's lock on a
// new file) saves nothing more: the save fails with the lock's error and the state stays as the
// last save under the lock left it. An answer meets the same check.
TEST_F(RunLockTest, ADriveWhoseLockFileWasRemovedSavesNothingMore) {
  WorkflowRuntime first = make_runtime(std::make_shared<PausingRunner>());
  const std::string run_id = answered_run(first).run_id;
  const std::filesystem::path lock_file = first.store().runs_dir() / ".run-locks";
  WorkflowRuntime second = make_runtime(std::make_shared<LockFileRemovingRunner>(lock_file));
  Result<WorkflowResponse> resumed = second.resume(run_id);
  ASSERT_FALSE(resumed.ok());
  EXPECT_NE(resumed.error().find("The drive of run '" + run_id + "' is no longer held"), std::string::npos)
      << resumed.error();
  Result<WorkflowRunState> state = second.inspect(run_id);
  ASSERT_TRUE(state.ok()) << state.error();
  size_t completed = 0;
  for (const auto& [id, node] : state->node_states) completed += node.status == NodeRunStatus::Completed ? 1 : 0;
  EXPECT_LT(completed, static_cast<size_t>(kTasks));  // the third task's result was never saved
  EXPECT_EQ(state->status, WorkflowRunStatus::Running);
}

// An operation on a run vouches for its writes only while its lock file is still in place after
// the last of them: a removal after the last save's look lets another runtime take the run and save
// before that save lands, so the operation ends with the lock's error instead of answering. One that
// wrote nothing has nothing to vouch for.
TEST_F(RunLockTest, AnOperationAnswersOnlyIfItsLockIsCurrentAfterItsLastWrite) {
  enum class Tidy { Nothing, Remove, Replace };
  struct Case {
    const char* label;
    bool saves;
    Tidy tidy;
    bool kept;
  };
  const Case cases[] = {
      {"saved, nothing tidied", true, Tidy::Nothing, true},
      {"saved, then the lock file removed", true, Tidy::Remove, false},
      {"saved, then the lock file replaced", true, Tidy::Replace, false},
      {"nothing saved, the lock file removed", false, Tidy::Remove, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WorkflowRuntime runtime = make_runtime(std::make_shared<PausingRunner>());
    const std::string run_id = answered_run(runtime).run_id;
    const WorkflowStore& store = runtime.store();
    const std::filesystem::path lock_file = store.runs_dir() / ".run-locks";
    RunWork work(store, run_id);
    ASSERT_TRUE(work.held().ok());
    Result<WorkflowRunState> state = store.load_state(run_id);
    ASSERT_TRUE(state.ok()) << state.error();
    if (c.saves) {
      ASSERT_TRUE(store.save_state(run_id, *state).ok());
    }
    if (c.tidy != Tidy::Nothing) std::filesystem::remove(lock_file);
    if (c.tidy == Tidy::Replace) std::ofstream(lock_file).close();
    Status kept = work.kept();
    EXPECT_EQ(kept.ok(), c.kept);
    if (!kept.ok()) {
      EXPECT_EQ(kept.error(), "The drive of run '" + run_id + "' is no longer held: its lock file " +
                                  lock_file.string() +
                                  " was removed or replaced since it was taken; the writes made under it may not "
                                  "be kept");
    }
    if (c.tidy != Tidy::Nothing) {
      Status refused = store.save_state(run_id, *state);  // a write after the removal looks first
      EXPECT_FALSE(refused.ok());
    }
  }
}

TEST_F(RunLockTest, TwoRuntimesResumingOneAnsweredRunRunEachNodeOnce) {
  WorkflowRuntime first = make_runtime(std::make_shared<PausingRunner>());
  WorkflowRuntime second = make_runtime(std::make_shared<PausingRunner>());
  const std::string run_id = answered_run(first).run_id;

  std::promise<void> go;
  std::shared_future<void> ready = go.get_future().share();
  auto resume = [&](WorkflowRuntime& runtime) {
    return std::async(std::launch::async, [&runtime, ready, run_id] {
      ready.wait();
      return runtime.resume(run_id);
    });
  };
  std::future<Result<WorkflowResponse>> a = resume(first);
  std::future<Result<WorkflowResponse>> b = resume(second);
  go.set_value();
  Result<WorkflowResponse> ra = a.get();
  Result<WorkflowResponse> rb = b.get();
  ASSERT_TRUE(ra.ok()) << ra.error();
  ASSERT_TRUE(rb.ok()) << rb.error();

  EXPECT_EQ(starts(first, run_id), every_node_once());
  // Both answer the final status; the one that came second found the run completed and did nothing.
  EXPECT_EQ(ra->status, WorkflowRunStatus::Completed);
  EXPECT_EQ(rb->status, WorkflowRunStatus::Completed);
  EXPECT_TRUE(ra->events.empty() != rb->events.empty());
}

TEST_F(RunLockTest, AnAnswerGivenDuringADriveWaitsForIt) {
  auto runner = std::make_shared<PausingRunner>();
  std::future<void> driving = runner->first_call();
  WorkflowRuntime first = make_runtime(runner);
  WorkflowRuntime second = make_runtime(std::make_shared<PausingRunner>());
  const AnsweredRun run = answered_run(first);
  const std::string& run_id = run.run_id;
  const std::string& question = run.question;

  // The first runtime drives the chain; the second answers the same question again meanwhile. It
  // waits for the drive, which has taken up the first answer: the question is no longer asked. (An
  // answer stored in the middle of the drive would be overwritten by the drive's next save, or
  // would put the whole run back where the drive began.)
  std::future<Result<WorkflowResponse>> drive = std::async(std::launch::async, [&] { return first.resume(run_id); });
  driving.wait();
  Result<WorkflowRunState> again = second.submit_intervention(run_id, question, "no");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Intervention '" + question + "' not found for run '" + run_id + "'.");
  Result<WorkflowResponse> driven = drive.get();
  ASSERT_TRUE(driven.ok()) << driven.error();
  EXPECT_EQ(driven->status, WorkflowRunStatus::Completed);

  Result<WorkflowResponse> finished = second.resume(run_id);
  ASSERT_TRUE(finished.ok()) << finished.error();
  EXPECT_EQ(finished->status, WorkflowRunStatus::Completed);
  EXPECT_TRUE(finished->events.empty());
  EXPECT_EQ(starts(first, run_id), every_node_once());
  EXPECT_EQ(finished->context.values.at("ask").find("response")->as_string(), "yes");
}

}  // namespace
}  // namespace tovi::core
