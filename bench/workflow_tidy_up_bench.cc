// Starts of a workflow while a tidy-up removes or replaces the runs' lock file every few
// milliseconds: counts the starts that failed with the lock's error and the run folders left
// without a state.json (a run that never began, which no one can list, inspect or resume).
//
//   cmake -S . -B build-bench -DTOVI_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench -j3 --target workflow_tidy_up_bench
//   ./build-bench/workflow_tidy_up_bench [FOLDER [STARTS [TIDY_MS [ROUNDS]]]]   default: /tmp 400 2 3
//
// Each round starts a one-transform workflow STARTS times on one runtime over a new workspace in
// FOLDER, while another thread removes `runs/.run-locks` or renames a new empty file over it, at
// random, every 0 to TIDY_MS milliseconds. A start either answers, or fails with the lock's error
// (a refused lock, a write refused because the lock file went, a drive that could not vouch for its
// writes), or fails otherwise. Printed per round and in all: starts, answered, failed with the
// lock's error, other failures, run folders left without state.json.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/workflow/task_runner.h"
#include "core/workflow/workflow_definition.h"
#include "core/workflow/workflow_runtime.h"

namespace {

using namespace tovi::core;
namespace fs = std::filesystem;

// The workflow has no task node; a runtime needs a runner all the same.
class NoRunner final : public TaskRunner {
 public:
  tovi::Result<TaskRunOutput> execute(const TaskDefinition&, const TaskRunRequest&, const fs::path&,
                                      std::string_view) override {
    return tovi::fail("no task runs here");
  }
};

struct Tally {
  int starts = 0;
  int answered = 0;
  int lock_failures = 0;
  int other_failures = 0;
  int folders_without_state = 0;

  void add(const Tally& other) {
    starts += other.starts;
    answered += other.answered;
    lock_failures += other.lock_failures;
    other_failures += other.other_failures;
    folders_without_state += other.folders_without_state;
  }
  void print(const char* label) const {
    std::printf("%s: %d starts, %d answered, %d failed with the lock's error, %d failed otherwise, "
                "%d run folders without state.json\n",
                label, starts, answered, lock_failures, other_failures, folders_without_state);
  }
};

// Removes the lock file or renames a new empty one over it, every 0 to `tidy_ms` milliseconds.
void tidy_up(const fs::path& lock_file, double tidy_ms, const std::atomic<bool>& stop) {
  std::mt19937 random(std::random_device{}());
  std::uniform_real_distribution<double> pause(0, tidy_ms * 1000);
  const fs::path fresh = fs::path(lock_file).concat(".new");
  while (!stop.load()) {
    std::error_code ec;
    if (random() % 2 == 0) {
      fs::remove(lock_file, ec);
    } else if (FILE* made = std::fopen(fresh.c_str(), "w")) {
      std::fclose(made);
      fs::rename(fresh, lock_file, ec);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(pause(random))));
  }
}

Tally run_round(const fs::path& workspace, int starts, double tidy_ms) {
  tovi::Result<WorkflowDefinition> definition = WorkflowDefinition::from_json(
      R"({"id":"w","name":"W","nodes":[{"id":"copy","kind":"transform","transform_id":"identity"}]})");
  WorkflowRuntimeBuilder builder;
  builder.with_workspace_root(workspace).with_task_runner(std::make_shared<NoRunner>());
  builder.with_workflow(std::move(definition).value());
  tovi::Result<WorkflowRuntime> runtime = std::move(builder).build();
  if (!runtime.ok()) {
    std::fprintf(stderr, "%s\n", runtime.error().c_str());
    ::exit(1);
  }
  const fs::path runs = runtime->store().runs_dir();
  fs::create_directories(runs);

  Tally tally;
  std::atomic<bool> stop{false};
  std::thread tidier(tidy_up, runs / ".run-locks", tidy_ms, std::cref(stop));
  for (int i = 0; i < starts; ++i) {
    tovi::Result<WorkflowResponse> started = runtime->start("w", tovi::json::Value::object());
    ++tally.starts;
    if (started.ok()) {
      ++tally.answered;
    } else if (started.error().starts_with("The drive of run '") ||
               started.error().starts_with("Cannot lock the drive of run '")) {
      ++tally.lock_failures;
    } else {
      ++tally.other_failures;
      std::fprintf(stderr, "%s\n", started.error().c_str());
    }
  }
  stop.store(true);
  tidier.join();
  for (const fs::directory_entry& entry : fs::directory_iterator(runs)) {
    if (entry.path().filename().string().starts_with(".")) continue;  // the lock file, a fresh one
    if (entry.is_directory() && !fs::exists(entry.path() / "state.json")) ++tally.folders_without_state;
  }
  return tally;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? argv[1] : "/tmp";
  const int starts = argc > 2 ? std::atoi(argv[2]) : 400;
  const double tidy_ms = argc > 3 ? std::atof(argv[3]) : 2.0;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  std::printf("%d starts of a one-transform workflow, %d rounds; tidy-up every 0-%g ms\n", starts, rounds, tidy_ms);
  Tally all;
  for (int r = 1; r <= rounds; ++r) {
    std::string pattern = (folder / "tovi-tidy-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    const fs::path workspace = pattern;
    Tally tally = run_round(workspace, starts, tidy_ms);
    fs::remove_all(workspace);
    tally.print(("round " + std::to_string(r)).c_str());
    all.add(tally);
  }
  all.print("all");
  return all.folders_without_state == 0 ? 0 : 1;
}
