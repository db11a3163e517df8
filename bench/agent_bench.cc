// Agent turn benchmark: one user message through the built-in loop with a scripted model, for
// sessions holding 10, 100 and 1,000 prior messages, and the cost of one session save.
//
//   cmake -S . -B build-bench -DTOVI_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target agent_bench && ./build-bench/agent_bench
//
// Each turn starts from a session file with exactly N prior messages (rewritten before every
// timed turn, outside the timing). A turn loads and parses the file, calls the model, appends
// the answer, records memory and saves the whole session. "core" uses a memory manager without
// stores; "default memory" uses the default stores in the agent's memory folder. "kept" turns
// follow each other on one session that starts with N messages and is left alone in between, so
// the agent serves it from what it kept of its last turn.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/agent/agent.h"
#include "core/agent/session_state.h"
#include "core/message/session_file.h"
#include "json/value.h"

namespace {

using namespace tovi::core;
using Clock = std::chrono::steady_clock;

class InstantModel final : public LlmProvider {
 public:
  explicit InstantModel(bool with_tool) : with_tool_(with_tool) {}
  LlmResult<LlmResponse> complete(const std::vector<LlmMessage>& m) override { return complete_with_tools(m, {}); }
  LlmResult<std::unique_ptr<LlmStream>> stream(const std::vector<LlmMessage>&) override {
    return make_ended_llm_stream();
  }
  LlmResult<LlmResponse> complete_with_tools(const std::vector<LlmMessage>& messages,
                                             const std::vector<LlmToolSpec>&) override {
    LlmResponse r;
    r.model = "bench";
    // With a tool: the first call of a turn asks for one, the second answers.
    if (with_tool_ && messages.back().role == Role::User) {
      r.tool_calls = {R"({"id":"c1","function":{"name":"nope","arguments":"{}"}})"};
    } else {
      r.content = "This is the model's answer to the question, long enough to look like a real reply.";
    }
    return r;
  }
  std::string name() const override { return "bench"; }
  std::vector<std::string> models() const override { return {}; }

 private:
  bool with_tool_;
};

class NoRoute final : public tovi::core::MemoryRouter {
 public:
  MemoryRoute route(std::string_view) override { return {}; }
};

SessionHistory prior_history(size_t n) {
  SessionHistory history;
  for (size_t i = 0; i < n; ++i) {
    tovi::json::Value payload = tovi::json::Value::object();
    const bool user = i % 2 == 0;
    payload.set("role", user ? "user" : "assistant");
    payload.set("content", std::string(user ? "Question number " : "Answer number ") + std::to_string(i) +
                               ": some text of a typical length for a chat message, about a hundred bytes.");
    push_session_message(history, std::move(payload));
  }
  return history;
}

std::unique_ptr<Agent> make_agent(const std::filesystem::path& root, bool default_memory, bool with_tool) {
  AgentConfig config;
  config.definition = AgentDefinition{"Bench", "You answer.", "bench", 5};
  config.workspace_home = root;
  config.llm = std::make_unique<InstantModel>(with_tool);
  if (!default_memory) config.memory = MemoryManager(std::make_unique<NoRoute>(), {});
  tovi::Result<std::unique_ptr<Agent>> agent = Agent::create(std::move(config));
  if (!agent.ok()) {
    std::fprintf(stderr, "set-up failed: %s\n", agent.error().c_str());
    std::exit(1);
  }
  return std::move(agent).value();
}

struct Stats {
  double median_us;
  double mean_us;
};

Stats summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  double sum = 0;
  for (double s : samples) sum += s;
  return Stats{samples[samples.size() / 2], sum / static_cast<double>(samples.size())};
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

int rounds_for(size_t n) { return n >= 1000 ? 40 : n >= 100 ? 200 : 500; }

void bench_turns(const std::filesystem::path& root, const char* label, bool default_memory, bool with_tool) {
  std::unique_ptr<Agent> agent = make_agent(root / label, default_memory, with_tool);
  for (size_t n : {10u, 100u, 1000u}) {
    const SessionHistory prior = prior_history(n);
    const std::string session = "bench-" + std::to_string(n);
    const std::filesystem::path file = session_state_path(agent->workspace().sessions_dir, session);
    std::vector<double> samples;
    for (int round = 0; round < rounds_for(n); ++round) {
      if (!write_session_file(file, prior).ok()) std::exit(1);
      Clock::time_point start = Clock::now();
      AgentRunResult result = agent->run(session, "What is the next step?");
      samples.push_back(micros(Clock::now() - start));
      if (result.content.empty()) std::exit(1);
    }
    Stats s = summarize(samples);
    std::printf("%-28s %6zu prior messages: median %9.1f us, mean %9.1f us per turn\n", label, n, s.median_us,
                s.mean_us);
  }
}

void bench_kept_turns(const std::filesystem::path& root) {
  std::unique_ptr<Agent> agent = make_agent(root / "kept", false, false);
  for (size_t n : {10u, 100u, 1000u}) {
    const std::string session = "kept-" + std::to_string(n);
    if (!write_session_file(session_state_path(agent->workspace().sessions_dir, session), prior_history(n)).ok()) {
      std::exit(1);
    }
    agent->run(session, "What is the next step?");  // the first turn reads the file
    std::vector<double> samples;
    for (int round = 0; round < 40; ++round) {  // each adds two messages
      Clock::time_point start = Clock::now();
      AgentRunResult result = agent->run(session, "What is the next step?");
      samples.push_back(micros(Clock::now() - start));
      if (result.content.empty()) std::exit(1);
    }
    Stats s = summarize(samples);
    std::printf("%-28s %6zu prior messages and on: median %9.1f us, mean %9.1f us per turn\n", "kept turn, core",
                n, s.median_us, s.mean_us);
  }
}

void bench_save(const std::filesystem::path& root) {
  std::unique_ptr<Agent> agent = make_agent(root / "save", false, false);
  for (size_t n : {10u, 100u, 1000u}) {
    const SessionHistory history = prior_history(n);
    std::vector<double> encode;
    std::vector<double> save;
    size_t bytes = 0;
    for (int round = 0; round < rounds_for(n); ++round) {
      Clock::time_point start = Clock::now();
      std::string text = encode_session_file(history);
      encode.push_back(micros(Clock::now() - start));
      bytes = text.size();
      start = Clock::now();
      (void)save_session_state(*agent, "save", history);
      save.push_back(micros(Clock::now() - start));
    }
    Stats e = summarize(encode);
    Stats s = summarize(save);
    std::printf("session save %6zu messages (%8zu bytes): encode median %8.1f us, save (encode+atomic write+flush) "
                "median %8.1f us\n",
                n, bytes, e.median_us, s.median_us);
  }
}

}  // namespace

int main() {
  char pattern[] = "/tmp/tovi-agent-bench-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (dir == nullptr) return 1;
  const std::filesystem::path root(dir);
  bench_turns(root, "turn, core", false, false);
  bench_turns(root, "turn with a tool, core", false, true);
  bench_turns(root, "turn, default memory", true, false);
  bench_kept_turns(root);
  bench_save(root);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
