// The session lock follows the file a turn writes: agents that reach one session file by
// different paths (a relative workspace after a change of the current folder, a link) take turns
// on it one after another, while turns on other sessions of the same folder do not wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "agent_fixture.h"
#include "base/file.h"
#include "core/agent/agent.h"
#include "core/memory/sliding_window_memory.h"
#include "core/message/session_file.h"
#include "test_support/temp_dir.h"

namespace tovi::core {
namespace {

namespace fs = std::filesystem;

// Changes the current folder for one test and goes back afterwards.
class CurrentFolder {
 public:
  explicit CurrentFolder(const fs::path& to) : saved_(fs::current_path()) { fs::current_path(to); }
  void change(const fs::path& to) { fs::current_path(to); }
  ~CurrentFolder() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// An agent named "Shared" under `root` (taken as given: a relative root is resolved at each file
// step), whose model answers each of `turns` messages after one tool call, with a sliding window
// large enough to keep every exchange.
std::unique_ptr<Agent> shared_agent(const fs::path& root, int label, int turns) {
  auto script = std::make_shared<testing::Script>();
  for (int t = 0; t < turns; ++t) {
    script->replies.push_back(
        testing::tool_reply("", {R"({"id":"r","function":{"name":"read_file","arguments":{"path":"none.txt"}}})"}));
    script->replies.push_back(testing::text_reply("answer " + std::to_string(label) + "-" + std::to_string(t)));
  }
  AgentConfig config;
  config.definition = AgentDefinition{"Shared", "", "m", 4};
  config.workspace_home = root;
  // A pause in every model call gives the other agents' turns their chance to step in.
  config.llm = std::make_unique<testing::ScriptedLlm>(
      script, [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
  std::vector<std::unique_ptr<MemoryBackend>> stores;
  stores.push_back(std::make_unique<SlidingWindowMemory>(make_workspace("Shared", root).memory_dir, 1000));
  config.memory = MemoryManager(std::make_unique<testing::FixedRouter>(), std::move(stores));
  Result<std::unique_ptr<Agent>> made = Agent::create(std::move(config));
  EXPECT_TRUE(made.ok()) << made.error();
  return made.ok() ? std::move(made).value() : nullptr;
}

// Every user message and answer of `agents` x `turns` turns is in the session file, and every
// exchange in the memory file.
void expect_every_turn_kept(const fs::path& agent_dir, int agents, int turns) {
  Result<SessionHistory> history = load_session_file(agent_dir / "sessions" / "s.json");
  ASSERT_TRUE(history.ok()) << history.error();
  std::set<std::string> asked, answered;
  for (const SessionMessage& message : *history) {
    const json::Value* content = message.payload.find("content");
    if (message.sender == "user") asked.insert(content->as_string());
    if (message.sender == "assistant" && !content->as_string().empty()) answered.insert(content->as_string());
  }
  EXPECT_EQ(asked.size(), size_t(agents * turns));
  EXPECT_EQ(answered.size(), size_t(agents * turns));
  Result<std::string> window = read_file(agent_dir / "memory" / "sliding_window" / "s.jsonl");
  ASSERT_TRUE(window.ok()) << window.error();
  EXPECT_EQ(std::count(window->begin(), window->end(), '\n'), 2 * agents * turns);
}

void take_turns(const std::vector<std::unique_ptr<Agent>>& agents, int turns) {
  std::vector<std::thread> threads;
  for (size_t a = 0; a < agents.size(); ++a) {
    threads.emplace_back([&, a] {
      for (int t = 0; t < turns; ++t) agents[a]->run("s", "ask " + std::to_string(a) + "-" + std::to_string(t));
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// Two agents reach one session file by different paths and take turns on it at once: every turn
// is kept. An agent made with a relative workspace before the current folder changed writes,
// after the change, into the folder the relative path names then: the session of an agent made
// there. An agent given a link to the other's workspace writes the same file.
TEST(SessionLock, AgentsReachingOneSessionFileByOtherPathsTakeTurnsOnIt) {
  constexpr int kTurns = 40;
  struct Case {
    const char* label;
    // Makes the two agents in `dir` (the current folder may be changed through `here`) and
    // gives the folder they both write into.
    std::function<fs::path(const fs::path& dir, CurrentFolder& here, std::vector<std::unique_ptr<Agent>>&)> make;
  };
  const Case cases[] = {
      {"a relative workspace after a change of the current folder",
       [](const fs::path& dir, CurrentFolder& here, std::vector<std::unique_ptr<Agent>>& agents) {
         fs::create_directories(dir / "first");
         fs::create_directories(dir / "second");
         here.change(dir / "first");
         agents.push_back(shared_agent("ws", 0, kTurns));
         here.change(dir / "second");
         agents.push_back(shared_agent(dir / "second" / "ws", 1, kTurns));
         return dir / "second" / "ws";
       }},
      {"a link to the workspace",
       [](const fs::path& dir, CurrentFolder&, std::vector<std::unique_ptr<Agent>>& agents) {
         fs::create_directories(dir / "ws");
         fs::create_directory_symlink("ws", dir / "link");
         agents.push_back(shared_agent(dir / "ws", 0, kTurns));
         agents.push_back(shared_agent(dir / "link", 1, kTurns));
         return dir / "ws";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    CurrentFolder here(dir.path());
    std::vector<std::unique_ptr<Agent>> agents;
    const fs::path written = c.make(dir.path(), here, agents);
    ASSERT_TRUE(agents[0] && agents[1]);
    take_turns(agents, kTurns);
    expect_every_turn_kept(written / ".kelvorinth" / "agents" / "shared", 2, kTurns);
    // Nothing was written where the relative workspace named at set-up.
    EXPECT_FALSE(fs::exists(dir.path() / "first" / "ws" / ".kelvorinth" / "agents" / "shared" / "sessions" / "s.json"));
  }
}

// A turn waits only for turns on its own session file: while one agent's turn on "a" is in its
// model call, a turn on "b" by another agent of the same name ends.
TEST(SessionLock, TurnsOnOtherSessionsDoNotWait) {
  TempDir dir;
  std::promise<void> other_done;
  std::shared_future<void> done = other_done.get_future().share();

  // The first agent's model waits (up to a bound, so a wrong lock shows as a failure rather than
  // a hang) until the other turn has ended.
  bool other_ended_first = false;
  auto script = std::make_shared<testing::Script>();
  script->replies.push_back(testing::text_reply("waited"));
  AgentConfig waiting;
  waiting.definition = AgentDefinition{"Shared", "", "m", 2};
  waiting.workspace_home = dir.path();
  waiting.llm = std::make_unique<testing::ScriptedLlm>(script, [&] {
    other_ended_first = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  });
  Result<std::unique_ptr<Agent>> first = Agent::create(std::move(waiting));
  std::unique_ptr<Agent> second = shared_agent(dir.path(), 1, 1);
  ASSERT_TRUE(first.ok() && second);

  std::string first_reply;
  std::thread on_a([&] { first_reply = (*first)->run("a", "wait").content; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the first turn reach its model
  EXPECT_EQ(second->run("b", "go").content, "answer 1-0");
  other_done.set_value();
  on_a.join();
  EXPECT_EQ(first_reply, "waited");
  EXPECT_TRUE(other_ended_first);
}

}  // namespace
}  // namespace tovi::core
