// Fresh agent benchmark: set-up and first turn of a new agent whose tasks folder holds many files
// the model left in other sessions' task folders, as a server making an agent per request meets.
//
//   cmake -S . -B build-bench -DTOVI_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target fresh_agent_bench && ./build-bench/fresh_agent_bench [files]
//
// The files (100,000 by default, 1,000 per folder) are made in a temporary folder first and
// removed at the end. "new process" times each sample in a process of its own, forked before the
// agent is made (the first agent of a worker process); "same process" times agents made one after
// the other in one process (the agents of later requests). Each sample is Agent::create plus one
// turn on a session of its own, with the default memory stores and an instant model.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/atomic_write.h"
#include "base/file.h"
#include "core/agent/agent.h"

namespace {

using namespace tovi::core;
using Clock = std::chrono::steady_clock;

class InstantModel final : public LlmProvider {
 public:
  LlmResult<LlmResponse> complete(const std::vector<LlmMessage>& m) override { return complete_with_tools(m, {}); }
  LlmResult<std::unique_ptr<LlmStream>> stream(const std::vector<LlmMessage>&) override {
    return make_ended_llm_stream();
  }
  LlmResult<LlmResponse> complete_with_tools(const std::vector<LlmMessage>&, const std::vector<LlmToolSpec>&) override {
    LlmResponse r;
    r.model = "bench";
    r.content = "Hello!";
    return r;
  }
  std::string name() const override { return "bench"; }
  std::vector<std::string> models() const override { return {}; }
};

// Set-up and first turn, in microseconds (negative on failure).
double fresh_agent_turn(const std::filesystem::path& root, const std::string& session) {
  const Clock::time_point start = Clock::now();
  AgentConfig config;
  config.definition = AgentDefinition{"Bench", "You answer.", "bench", 5};
  config.workspace_home = root;
  config.llm = std::make_unique<InstantModel>();
  tovi::Result<std::unique_ptr<Agent>> agent = Agent::create(std::move(config));
  if (!agent.ok()) return -1;
  if ((*agent)->run(session, "Hi").content != "Hello!") return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// One sample in a forked process of its own.
double in_new_process(const std::filesystem::path& root, const std::string& session) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const double us = fresh_agent_turn(root, session);
    (void)!::write(fds[1], &us, sizeof us);
    ::_exit(0);
  }
  ::close(fds[1]);
  double us = -1;
  if (::read(fds[0], &us, sizeof us) != sizeof us) us = -1;
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::atol(argv[1]) : 100000;
  constexpr int kRounds = 15;
  char pattern[] = "/tmp/tovi-fresh-agent-bench-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (dir == nullptr) return 1;
  const std::filesystem::path root(dir);
  const std::filesystem::path tasks = root / ".kelvorinth" / "agents" / "bench" / "tasks";
  for (long i = 0; i < files; ++i) {
    const std::filesystem::path folder = tasks / ("old-" + std::to_string(i / 1000));
    if (i % 1000 == 0 && !tovi::create_dir_all(folder).ok()) return 1;
    if (!tovi::write_file_atomic(folder / ("out-" + std::to_string(i) + ".md"), "x").ok()) return 1;
  }
  std::vector<double> fresh;
  for (int round = 0; round < kRounds; ++round) fresh.push_back(in_new_process(root, "p-" + std::to_string(round)));
  std::vector<double> same;
  for (int round = 0; round < kRounds + 1; ++round) {
    const double us = fresh_agent_turn(root, "s-" + std::to_string(round));
    if (round > 0) same.push_back(us);  // the first one is the process's first agent
  }
  if (std::min(*std::min_element(fresh.begin(), fresh.end()), *std::min_element(same.begin(), same.end())) < 0) {
    std::fprintf(stderr, "a turn failed\n");
    return 1;
  }
  std::printf("%ld files under tasks/: set-up + first turn, median of %d: new process %.2f ms, same process %.2f ms\n",
              files, kRounds, median(fresh) / 1000, median(same) / 1000);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
