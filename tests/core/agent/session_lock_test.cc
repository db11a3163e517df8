// The session lock follows the file a turn writes: agents that reach one session file by
// different paths (a relative workspace after a change of the current folder, a link) take turns
// on it one after another, while turns on other sessions of the same folder do not wait. A turn
// that cannot have the lock (asked for by its holder, a lock file that cannot be opened) or loses
// it (the lock file removed) fails and writes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "agent_fixture.h"
#include "base/lock_owner.h"
#include "base/file.h"
#include "base/guarded_writes.h"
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
// step) answering from `script`, running `before` in each model call, with a sliding window large
// enough to keep every exchange as its memory.
std::unique_ptr<Agent> scripted_agent(const fs::path& root, std::shared_ptr<testing::Script> script,
                                      std::function<void()> before = nullptr) {
  AgentConfig config;
  config.definition = AgentDefinition{"Shared", "", "m", 4};
  config.workspace_home = root;
  config.llm = std::make_unique<testing::ScriptedLlm>(std::move(script), std::move(before));
  std::vector<std::unique_ptr<MemoryBackend>> stores;
  stores.push_back(std::make_unique<SlidingWindowMemory>(make_workspace("Shared", root).memory_dir, 1000));
  config.memory = MemoryManager(std::make_unique<testing::FixedRouter>(), std::move(stores));
  Result<std::unique_ptr<Agent>> made = Agent::create(std::move(config));
  EXPECT_TRUE(made.ok()) << made.error();
  return made.ok() ? std::move(made).value() : nullptr;
}

// The same whose model answers each of `turns` messages after one tool call.
std::unique_ptr<Agent> shared_agent(const fs::path& root, int label, int turns) {
  auto script = std::make_shared<testing::Script>();
  for (int t = 0; t < turns; ++t) {
    script->replies.push_back(
        testing::tool_reply("", {R"({"id":"r","function":{"name":"read_file","arguments":{"path":"none.txt"}}})"}));
    script->replies.push_back(testing::text_reply("answer " + std::to_string(label) + "-" + std::to_string(t)));
  }
  // A pause in every model call gives the other agents' turns their chance to step in.
  return scripted_agent(root, script, [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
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

std::shared_ptr<testing::Script> answering(std::string answer) {
  auto script = std::make_shared<testing::Script>();
  script->replies.push_back(testing::text_reply(std::move(answer)));
  return script;
}

// Nothing of session "s1" was written: no session file, no memory line.
void expect_nothing_written(const fs::path& root) {
  const fs::path agent_dir = make_workspace("Shared", root).agent_dir;
  EXPECT_FALSE(fs::exists(agent_dir / "sessions" / "s1.json"));
  EXPECT_FALSE(fs::exists(agent_dir / "memory" / "sliding_window" / "s1.jsonl"));
}

// A callback of a turn (here its model) that runs a turn of another agent object on the same
// session file, on another thread as a worker would, as a work asked for by the first turn: that
// turn fails at once with an error naming the session file instead of waiting for the turn that
// waits for it, and the first turn answers. Any spelling of the session that names the same file
// ("S1!" is "s1.json") is the same session.
TEST(SessionLock, ATurnAskedForByTheTurnHoldingItsSessionFailsAtOnce) {
  for (const char* spelling : {"s1", "S1!"}) {
    SCOPED_TRACE(spelling);
    TempDir dir;
    auto inner_script = answering("inner");
    std::shared_ptr<Agent> inner = scripted_agent(dir.path(), inner_script);
    std::optional<AgentRunResult> nested;
    std::shared_future<AgentRunResult> pending;
    std::unique_ptr<Agent> outer = scripted_agent(dir.path(), answering("outer"), [&] {
      auto done = std::make_shared<std::promise<AgentRunResult>>();
      pending = done->get_future().share();
      // Detached, so that a wait that never ends shows as a missing answer, not a hung test.
      std::thread([inner, spelling, done, caller = current_lock_owner()] {
        LockOwnerScope request(caller);
        done->set_value(inner->run(spelling, "inner question"));
      }).detach();
      if (pending.wait_for(std::chrono::seconds(10)) == std::future_status::ready) nested = pending.get();
    });
    // A nested turn that waited goes on once the outer turn has ended: it ends before the folder goes.
    struct Settle {
      std::shared_future<AgentRunResult>& pending;
      ~Settle() {
        if (pending.valid()) pending.wait_for(std::chrono::seconds(30));
      }
    } settle{pending};
    ASSERT_TRUE(inner && outer);
    AgentRunResult answered = outer->run("s1", "outer question");
    EXPECT_EQ(answered.content, "outer");
    ASSERT_TRUE(nested.has_value()) << "the nested turn waited";
    EXPECT_EQ(nested->outcome, RunOutcome::Failed);
    EXPECT_NE(nested->content.find("s1.json"), std::string::npos) << nested->content;
    EXPECT_TRUE(inner_script->calls.empty());
    Result<SessionHistory> history = load_session_file(make_workspace("Shared", dir.path()).sessions_dir / "s1.json");
    ASSERT_TRUE(history.ok()) << history.error();
    for (const SessionMessage& message : *history) {
      EXPECT_NE(message.payload.find("content")->as_string(), "inner question");
    }
  }
}

// A session lock file that cannot be opened for writing (a folder in its place) fails the turn with
// an error naming the session file, before the model is asked and with nothing written, instead of
// running the turn unlocked.
TEST(SessionLock, ATurnWhoseLockCannotBeTakenFailsWritingNothing) {
  TempDir dir;
  fs::create_directories(make_workspace("Shared", dir.path()).sessions_dir / ".session-locks");
  auto script = answering("answered");
  std::unique_ptr<Agent> agent = scripted_agent(dir.path(), script);
  ASSERT_TRUE(agent);
  AgentRunResult result = agent->run("s1", "hello");
  EXPECT_EQ(result.outcome, RunOutcome::Failed);
  EXPECT_NE(result.content.find("s1.json"), std::string::npos) << result.content;
  EXPECT_TRUE(script->calls.empty());
  expect_nothing_written(dir.path());
}

// The lock file removed while a turn holds it (another process tidying up): the turn learns it
// before it writes, at its end or at a save in the middle (after a tool call), and fails with the
// lock's error, writing nothing, so that a turn that took the lock on a new file meanwhile loses
// nothing.
TEST(SessionLock, ATurnWhoseLockFileIsRemovedMidTurnFailsWritingNothing) {
  struct Case {
    const char* label;
    std::vector<LlmResponse> replies;
  };
  const Case cases[] = {
      {"removed before the answer", {testing::text_reply("answered")}},
      {"removed before a tool call's save",
       {testing::tool_reply("", {R"({"id":"r","function":{"name":"read_file","arguments":{"path":"x"}}})"}),
        testing::text_reply("answered")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    auto script = std::make_shared<testing::Script>();
    for (const LlmResponse& reply : c.replies) script->replies.push_back(reply);
    const fs::path lock_file = make_workspace("Shared", dir.path()).sessions_dir / ".session-locks";
    std::unique_ptr<Agent> agent = scripted_agent(dir.path(), script, [&] { fs::remove(lock_file); });
    ASSERT_TRUE(agent);
    AgentRunResult result = agent->run("s1", "hello");
    EXPECT_EQ(result.outcome, RunOutcome::Failed);
    EXPECT_NE(result.content, "answered");
    EXPECT_EQ(script->calls.size(), 1u);
    expect_nothing_written(dir.path());
  }
}

// A store (a host's) that takes its time in `record()` (before the turn's session save) or in
// `flush()` (after it, the turn's last write): meanwhile a tidy-up removes or replaces the lock file
// and another process's turn on the session takes the lock on the new file, answers and is saved.
class TidiedUpMeanwhile final : public MemoryBackend {
 public:
  enum class During { Record, Flush };
  TidiedUpMeanwhile(fs::path root, bool replace, During during)
      : root_(std::move(root)), replace_(replace), during_(during) {}
  std::string_view name() const override { return "slow"; }
  Status record(std::string_view, std::string_view, std::string_view) override {
    if (during_ == During::Record) tidy_up_and_take_a_turn();
    return ok_status();
  }
  Result<std::vector<MemoryEntry>> recall(std::string_view, std::string_view, uint64_t) override {
    return std::vector<MemoryEntry>{};
  }
  Status flush(std::string_view) override {
    if (during_ == During::Flush && !other_answered) tidy_up_and_take_a_turn();
    return ok_status();
  }

  bool other_answered = false;

 private:
  void tidy_up_and_take_a_turn() {
    const fs::path lock_file = make_workspace("Shared", root_).sessions_dir / ".session-locks";
    fs::remove(lock_file);
    if (replace_) std::ofstream(lock_file).close();
    const pid_t child = ::fork();
    if (child == 0) {
      auto script = std::make_shared<testing::Script>();
      script->replies.push_back(testing::text_reply("answer two"));
      std::unique_ptr<Agent> other = scripted_agent(root_, script);
      ::_exit(other && other->run("s1", "second").content == "answer two" ? 0 : 1);
    }
    int status = -1;
    if (child > 0) ::waitpid(child, &status, 0);
    other_answered = child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  fs::path root_;
  bool replace_;
  During during_;
};

// The lock lost while a host store works, before the session's save or after it: the turn looks
// again before it saves the session, the built-in store after it looks before its write, and the
// turn looks once more after its last write, so the other process's answered turn is in the files
// and this turn fails with the lock's error instead of answering.
TEST(SessionLock, ALockLostDuringAHostStoresCallFailsTheTurnAndKeepsTheTurnThatTookIt) {
  using During = TidiedUpMeanwhile::During;
  struct Case {
    const char* label;
    bool replace;
    During during;
    std::vector<std::string> kept;  // the session's messages after both turns
    int window_lines;
  };
  const Case cases[] = {
      {"removed during record", false, During::Record, {"second", "answer two"}, 2},
      {"replaced during record", true, During::Record, {"second", "answer two"}, 2},
      {"removed after the save", false, During::Flush, {"first", "answer one", "second", "answer two"}, 4},
      {"replaced after the save", true, During::Flush, {"first", "answer one", "second", "answer two"}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    auto script = std::make_shared<testing::Script>();
    script->replies.push_back(testing::text_reply("answer one"));
    AgentConfig config;
    config.definition = AgentDefinition{"Shared", "", "m", 4};
    config.workspace_home = dir.path();
    config.llm = std::make_unique<testing::ScriptedLlm>(script);
    auto slow = std::make_unique<TidiedUpMeanwhile>(dir.path(), c.replace, c.during);
    TidiedUpMeanwhile* tidied = slow.get();
    std::vector<std::unique_ptr<MemoryBackend>> stores;
    stores.push_back(std::move(slow));
    stores.push_back(std::make_unique<SlidingWindowMemory>(make_workspace("Shared", dir.path()).memory_dir, 1000));
    config.memory = MemoryManager(std::make_unique<testing::FixedRouter>(), std::move(stores));
    Result<std::unique_ptr<Agent>> agent = Agent::create(std::move(config));
    ASSERT_TRUE(agent.ok()) << agent.error();

    AgentRunResult result = (*agent)->run("s1", "first");
    ASSERT_TRUE(tidied->other_answered);
    EXPECT_EQ(result.outcome, RunOutcome::Failed);
    EXPECT_NE(result.content.find("is no longer held"), std::string::npos) << result.content;
    EXPECT_NE(result.content.find("may not be kept"), std::string::npos) << result.content;

    const Workspace workspace = make_workspace("Shared", dir.path());
    Result<SessionHistory> history = load_session_file(workspace.sessions_dir / "s1.json");
    ASSERT_TRUE(history.ok()) << history.error();
    std::vector<std::string> contents;
    for (const SessionMessage& message : *history) {
      if (message.sender != "system") contents.push_back(message.payload.find("content")->as_string());
    }
    EXPECT_EQ(contents, c.kept);
    Result<std::string> window = read_file(workspace.memory_dir / "sliding_window" / "s1.jsonl");
    ASSERT_TRUE(window.ok()) << window.error();
    EXPECT_EQ(std::count(window->begin(), window->end(), '\n'), c.window_lines);
  }
}

}  // namespace
}  // namespace tovi::core
