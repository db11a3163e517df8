// The workflow engine alone: chains of N transform nodes ("identity" over the run input) and of N
// task nodes answered at once by an instant task runner, each run started and driven to its end on
// this thread, with every file the run writes (workflow.json, state.json and interventions.json at
// each save, events.jsonl, the task folders). No agent, no worker thread, no host.
//
//   cmake -S . -B build-bench -DTOVI_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench -j3 --target workflow_engine_bench
//   ./build-bench/workflow_engine_bench [FOLDER [REPEATS [N...]]]   default: /tmp 20 10 100 1000
//
// One JSON line per chain: {"kind":..,"n":..,"runs":..,"us_per_node":median,"min_us_per_node":..}.
// REPEATS is the run count of the 10-node chains; longer chains run fewer times (at least 3).
// TOVI_CHAIN_KINDS=transform (or task) runs one kind only, e.g. for a profile:
//   TOVI_CHAIN_KINDS=transform perf record -g --call-graph dwarf ./build-bench/workflow_engine_bench /dev/shm 10 1000
// bench/workflow_chain.py runs it beside the host's figures.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/workflow/task_runner.h"
#include "core/workflow/workflow_definition.h"
#include "core/workflow/workflow_runtime.h"
#include "json/reader.h"

namespace {

using namespace tovi::core;
namespace fs = std::filesystem;

class InstantRunner final : public TaskRunner {
 public:
  tovi::Result<TaskRunOutput> execute(const TaskDefinition&, const TaskRunRequest&, const fs::path&,
                                      std::string_view) override {
    return TaskRunOutput{"Done: the step is finished.", "bench", {}, tovi::json::Value()};
  }
};

std::string chain_json(const std::string& kind, int n) {
  std::string text = R"({"id":")";
  text.append(kind).append("-").append(std::to_string(n)).append(R"(","name":"chain","nodes":[)");
  for (int i = 0; i < n; ++i) {
    text.append(i > 0 ? "," : "").append(R"({"id":"n)").append(std::to_string(i));
    text.append(kind == "transform" ? R"(","kind":"transform","transform_id":"identity","input_key":"input"})"
                                    : R"(","kind":"task","task_id":"step"})");
  }
  text.append(R"(],"edges":[)");
  for (int i = 0; i + 1 < n; ++i) {
    text.append(i > 0 ? "," : "").append(R"({"from":"n)").append(std::to_string(i));
    text.append(R"(","to":"n)").append(std::to_string(i + 1)).append(R"(","transition":{"type":"on_success"}})");
  }
  return text.append("]}");
}

template <typename T>
T must(tovi::Result<T> result, const char* what) {
  if (!result.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, result.error().c_str());
    std::exit(1);
  }
  return std::move(result).value();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  std::vector<int> sizes;
  for (int i = 3; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10, 100, 1000};

  std::string root = (fs::path(folder) / "tovi-engine-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  WorkflowRuntimeBuilder builder;
  builder.with_workspace_root(root).with_task_runner(std::make_shared<InstantRunner>());
  builder.with_task(must(TaskDefinition::from_json(
                             R"({"id":"step","target":{"type":"agent_id","value":"bench"},"prompt":"Take the next step on {{ input.topic }}."})"),
                         "task"));
  for (const char* kind : {"transform", "task"}) {
    for (int n : sizes) builder.with_workflow(must(WorkflowDefinition::from_json(chain_json(kind, n)), "workflow"));
  }
  WorkflowRuntime runtime = must(std::move(builder).build(), "build");
  const tovi::json::Value input = must(tovi::json::parse(R"({"topic":"chains"})"), "input");

  const char* only = std::getenv("TOVI_CHAIN_KINDS");
  for (const char* kind : {"transform", "task"}) {
    if (only != nullptr && std::string_view(only) != kind) continue;
    for (int n : sizes) {
      const std::string id = std::string(kind) + "-" + std::to_string(n);
      const int runs = n > 10 ? std::max(3, repeats * 10 / n) : repeats;
      std::vector<double> per_node;
      for (int r = 0; r <= runs; ++r) {  // the first run warms up
        const auto started = std::chrono::steady_clock::now();
        WorkflowResponse response = must(runtime.start(id, input), "start");
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
        if (response.status != WorkflowRunStatus::Completed) {
          std::fprintf(stderr, "%s did not complete\n", id.c_str());
          return 1;
        }
        if (r > 0) per_node.push_back(us / n);
      }
      std::sort(per_node.begin(), per_node.end());
      std::printf("{\"kind\":\"%s\",\"n\":%d,\"runs\":%d,\"us_per_node\":%.1f,\"min_us_per_node\":%.1f}\n", kind, n,
                  runs, per_node[per_node.size() / 2], per_node.front());
      std::fflush(stdout);
    }
  }
  fs::remove_all(root);
  return 0;
}
