// A start that meets a failed allocation anywhere: the n-th allocation of the starting thread
// fails, for n = 0, 1, 2 ... until a start meets no failure. Whether the start then returns an error
// or throws, the program goes on, and one rule holds for the start's run folder on every way out: a
// folder whose state.json was put in place stays, and resumes to its end; no other folder is left.
//
// This program replaces the global allocation functions with ones that can be told to fail the
// n-th allocation of the calling thread (test_support/failing_allocation.h).
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <iostream>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/atomic_write.h"
#include "core/workflow/engine_test_support.h"
#include "test_support/failing_allocation.h"

namespace tovi::core {
namespace {

namespace fs = std::filesystem;
using engine_testing::definition;
using engine_testing::simple_task;

// A task node, then a transform: the drive after the first save calls the task runner and writes
// a task folder, events and several saves.
const char* const kTaskThenTransform = R"({"id":"w","name":"W","nodes":[
    {"id":"a","kind":"task","task_id":"t"},{"id":"copy","kind":"transform","transform_id":"identity"}],
    "edges":[{"from":"a","to":"copy","transition":{"type":"always"}}]})";

// Tells whether a start put its run's state.json in place, even when its folder is gone
// afterwards: the kernel reports every name made in the run folder from the moment the start's
// first document is written there (whole-file writes with named temporary files call a hook just
// before each rename). The hook takes nothing from the heap, so it never meets the failure.
struct StateWatch {
  int fd = -1;
  char run_dir[PATH_MAX] = {};
  int watch = -1;
};
StateWatch state_watch;

void watch_run_dir_at_first_write() {
  if (state_watch.watch < 0) state_watch.watch = ::inotify_add_watch(state_watch.fd, state_watch.run_dir, IN_CREATE | IN_MOVED_TO);
}

// Whether state.json was made or renamed into the watched folder since the watch began; ends the
// watch.
bool state_json_placed() {
  bool placed = false;
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    const ssize_t n = ::read(state_watch.fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->wd == state_watch.watch && event->len > 0 && ::strcmp(event->name, "state.json") == 0) placed = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  if (state_watch.watch >= 0) ::inotify_rm_watch(state_watch.fd, state_watch.watch);
  state_watch.watch = -1;
  return placed;
}

class StartRunAllocationTest : public engine_testing::EngineFixture {
 protected:
  void SetUp() override {
    state_watch.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(state_watch.fd, 0);
    set_temp_file_mode_for_testing(TempFileMode::Named);
    set_temp_file_written_hook_for_testing(&watch_run_dir_at_first_write);
  }
  void TearDown() override {
    set_temp_file_written_hook_for_testing(nullptr);
    set_temp_file_mode_for_testing(TempFileMode::Automatic);
    ::close(state_watch.fd);
  }

  fs::path runs() const { return runtime->store().runs_dir(); }
};

TEST_F(StartRunAllocationTest, AStartThatMeetsAFailedAllocationLeavesOnlyRunsWithAState) {
  const u128 first_stamp = 1'700'000'000'000'000'000;
  u128 stamp = first_stamp;
  run_id_clock = [&stamp] { return stamp; };
  struct Case {
    const char* name;
    bool lock_refused;  // the runs' lock file is a folder, so every start fails at its lock
  } cases[] = {{"a normal start", false}, {"a start whose lock is refused", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path() / ".kelvorinth");
    build({definition(kTaskThenTransform)}, {simple_task("t")});
    if (c.lock_refused) fs::create_directories(runs() / ".run-locks");
    std::vector<std::string> kept_after_failure;
    int threw = 0, returned_error = 0, placed_count = 0;
    for (long allowed = 0;; ++allowed) {
      SCOPED_TRACE("after " + std::to_string(allowed) + " allocations");
      stamp = first_stamp + static_cast<u128>(allowed) * 100;  // a run id of its own for each start
      const std::string run_id = "wf-" + u128_to_string(stamp);
      const fs::path run_dir = runs() / run_id;
      ::snprintf(state_watch.run_dir, sizeof state_watch.run_dir, "%s", run_dir.c_str());
      json::Value input = json::Value::object();

      std::optional<Result<WorkflowResponse>> started;
      bool thrown = false;
      {
        FailingAllocation failing(allowed);
        try {
          started.emplace(runtime->start("w", std::move(input)));
        } catch (const std::bad_alloc&) {
          thrown = true;
        }
      }
      const bool injected = t_failure_injected;
      const bool placed = state_json_placed();

      // We are still here; the start returned or threw.
      ASSERT_TRUE(thrown || started.has_value());
      const bool there = fs::exists(run_dir);
      EXPECT_TRUE(!there || fs::exists(run_dir / "state.json")) << "a folder without state.json: "
                                                                  << testing::PrintToString(names_in(run_dir));
      EXPECT_TRUE(!placed || there) << "state.json was put in place, and the folder is gone";
      placed_count += placed;
      if (!injected) {
        ASSERT_TRUE(started.has_value());
        if (c.lock_refused) {
          ASSERT_FALSE(started->ok());
          EXPECT_TRUE(started->error().starts_with("Cannot lock the drive of run '" + run_id + "'"))
              << started->error();
        } else {
          ASSERT_TRUE(started->ok()) << started->error();
          EXPECT_EQ((*started)->status, WorkflowRunStatus::Completed);
        }
        break;
      }
      thrown ? ++threw : ++returned_error;
      if (there && (thrown || !(*started).ok())) kept_after_failure.push_back(run_id);
    }
    std::cout << c.name << ": " << threw + returned_error << " starts met the failure (" << threw << " threw, "
              << returned_error << " returned an error); " << placed_count << " put state.json in place; "
              << kept_after_failure.size() << " failed starts kept their folder\n";
    EXPECT_GE(threw + returned_error, 20);  // the sweep went through a whole start

    // Nothing else came to the runs folder, and every run left resumes to its end.
    for (const std::string& name : names_in(runs())) {
      if (name == ".run-locks") continue;
      EXPECT_TRUE(fs::exists(runs() / name / "state.json")) << name;
    }
    if (c.lock_refused) {
      EXPECT_EQ(names_in(runs()), std::set<std::string>{".run-locks"});
      EXPECT_EQ(placed_count, 0);
    } else {
      EXPECT_FALSE(kept_after_failure.empty());
    }
    for (const std::string& run_id : kept_after_failure) {
      SCOPED_TRACE(run_id);
      EXPECT_EQ(resume(run_id).status, WorkflowRunStatus::Completed);
    }
  }
}

}  // namespace
}  // namespace tovi::core
