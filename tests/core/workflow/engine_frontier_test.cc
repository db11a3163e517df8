// The driver's frontier against walks over every node: generated workflows (node order apart from
// edge order, every kind of edge, failures, retries, gates) give the same events, node states and
// run files either way.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "core/workflow/engine_test_support.h"
#include "core/workflow/run_driver.h"

namespace tovi::core {
namespace {

using engine_testing::definition;
using engine_testing::event_lines;
using engine_testing::ScriptedRunner;
using engine_testing::simple_task;

// A workflow whose edges go forward in a hidden order that the node list does not follow, and the
// failures its task nodes meet.
struct Generated {
  std::string text;
  std::vector<std::pair<std::string, int>> failures;  // node id, failed attempts before success
};

Generated generate(uint32_t seed) {
  std::mt19937 random(seed);
  auto chance = [&random](int percent) { return static_cast<int>(random() % 100) < percent; };
  const int n = 3 + static_cast<int>(random() % 9);
  std::vector<std::string> kinds(n);
  std::vector<int> listed(n);
  Generated out;
  std::string nodes;
  for (int i = 0; i < n; ++i) {
    listed[i] = i;
    const int roll = static_cast<int>(random() % 100);
    kinds[i] = roll < 65 ? "task" : roll < 78 ? "join" : roll < 90 ? "decision" : "human_gate";
  }
  std::vector<bool> has_incoming(n, false);
  std::string edges;
  for (int from = 0; from < n; ++from) {
    for (int to = from + 1; to < n; ++to) {
      if (!chance(35)) continue;
      const std::string source = "n" + std::to_string(from);
      std::string transition;
      switch (random() % 4) {
        case 0: transition = R"({"type":"always"})"; break;
        case 1: transition = R"({"type":"on_success"})"; break;
        case 2: transition = R"({"type":"on_failure"})"; break;
        default: {
          const std::string condition = kinds[from] == "decision" ? source + ".matched"
                                        : kinds[from] == "task"   ? source + ".content == 'done:" + source + "'"
                                                                  : "input.x == 'b'";
          transition = R"({"type":"condition","value":")" + condition + "\"}";
        }
      }
      has_incoming[to] = true;
      edges += std::string(edges.empty() ? "" : ",") + R"({"from":")" + source + R"(","to":"n)" + std::to_string(to) +
               R"(","transition":)" + transition + "}";
    }
  }
  std::shuffle(listed.begin(), listed.end(), random);
  for (int i : listed) {
    if (kinds[i] == "join" && !has_incoming[i]) kinds[i] = "task";  // a join needs an edge in
    const std::string id = "n" + std::to_string(i);
    std::string node = R"({"id":")" + id + R"(","kind":")" + kinds[i] + "\"";
    if (kinds[i] == "task") {
      node += R"(,"task_id":"t")";
      if (chance(30)) node += R"(,"retry_policy":{"max_attempts":2})";
      if (chance(10)) node += R"(,"failure_policy":"fail_workflow")";
      if (chance(40)) out.failures.emplace_back(id, 1 + static_cast<int>(random() % 2));
    } else if (kinds[i] == "decision") {
      node += R"(,"condition":"input.x == 'a'")";
    } else if (kinds[i] == "human_gate") {
      node += R"(,"prompt":"Go on?")";
    }
    nodes += (nodes.empty() ? "" : ",") + node + "}";
  }
  out.text = R"({"id":"w","name":"W","nodes":[)" + nodes + R"(],"edges":[)" + edges + "]}";
  return out;
}

class EngineFrontierTest : public engine_testing::EngineFixture {
 protected:
  ~EngineFrontierTest() override { RunDriver::set_full_walks_for_testing(false); }

  // Everything a run left: the events of each call (run and intervention ids taken out), then each node's status
  // and attempts, the run status and the stored run files.
  std::vector<std::string> run(const Generated& generated, bool full_walks, uint32_t seed) {
    RunDriver::set_full_walks_for_testing(full_walks);
    runner = std::make_shared<ScriptedRunner>();
    for (const auto& [node, times] : generated.failures) {
      for (int i = 0; i < times; ++i) runner->then_fail(node, "boom " + std::to_string(i));
    }
    build({definition(generated.text)}, {simple_task("t")});
    json::Value input = json::Value::object();
    input.set("x", json::Value(seed % 2 == 0 ? "a" : "b"));
    std::vector<std::string> seen;
    WorkflowResponse response = start("w", std::move(input));
    const std::string run_id = response.run_id;
    auto note = [&seen, &run_id](const WorkflowResponse& r) {
      for (std::string line : event_lines(r.events)) {
        for (size_t at; (at = line.find(run_id)) != std::string::npos;) line.replace(at, run_id.size(), "RUN");
        seen.push_back(std::regex_replace(line, std::regex("int-[0-9]+"), "int-N"));
      }
      seen.push_back("status " + std::string(run_status_name(r.status)));
    };
    note(response);
    // Gates are answered in turn, yes and no alternately, until the run is over.
    for (int round = 0; round < 8 && response.status == WorkflowRunStatus::Paused; ++round) {
      answer(run_id, round % 2 == 0 ? "yes" : "no");
      response = resume(run_id);
      note(response);
    }
    WorkflowRunState state = inspect(run_id);
    for (const auto& [id, node] : state.node_states) {
      seen.push_back(id + " " + std::string(node_status_name(node.status)) + " " + std::to_string(node.attempts));
    }
    for (const std::string& failed : state.failed_nodes) seen.push_back("failed " + failed);
    return seen;
  }
};

TEST_F(EngineFrontierTest, SameEventsAndStatesAsWalksOverEveryNode) {
  for (uint32_t seed = 1; seed <= 100; ++seed) {
    const Generated generated = generate(seed);
    const std::vector<std::string> full = run(generated, true, seed);
    const std::vector<std::string> frontier = run(generated, false, seed);
    ASSERT_EQ(frontier, full) << "seed " << seed << ": " << generated.text;
  }
}

}  // namespace
}  // namespace tovi::core
