#include "core/agent/agent.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include "agent_fixture.h"
#include "base/atomic_write.h"
#include "base/file.h"
#include "base/swept_folders.h"
#include "base/temp_name.h"
#include "core/agent/callback_agent_loop.h"
#include "core/agent/summary_model_adapter.h"
#include "core/memory/sliding_window_memory.h"
#include "core/message/session_file.h"
#include "fake_tool.h"
#include "json/reader.h"
#include "json/writer.h"
#include "test_support/dead_pid.h"
#include "test_support/folder_snapshot.h"
#include "test_support/temp_dir.h"
#include "test_support/temp_names.h"

namespace tovi::core {
namespace {

using testing::AgentHarness;

// Sets or unsets TOVI_MODEL for one test and restores it afterwards.
class ModelEnv {
 public:
  ModelEnv() {
    if (const char* v = std::getenv("TOVI_MODEL")) saved_ = v;
  }
  ~ModelEnv() {
    if (saved_) setenv("TOVI_MODEL", saved_->c_str(), 1);
    else unsetenv("TOVI_MODEL");
  }
  void set(const char* value) { value ? setenv("TOVI_MODEL", value, 1) : unsetenv("TOVI_MODEL"); }

 private:
  std::optional<std::string> saved_;
};

Result<std::unique_ptr<Agent>> without_provider(const std::filesystem::path& root, std::string model) {
  return Agent::from_definition(AgentDefinition{"Helper", "p", std::move(model), 3}, root);
}

TEST(Agent, SetUpWithoutProviderFailsAfterMakingTheFolders) {
  ModelEnv env;
  struct Case {
    const char* model;
    const char* env;  // nullptr: unset
    const char* error;
  };
  const Case cases[] = {
      {"gpt-x", "m9",
       "No built-in LLM provider is available for model `gpt-x`. Supply a custom LlmProvider or enable the "
       "`universal-llm-provider` feature."},
      {" m2 ", nullptr,
       "No built-in LLM provider is available for model ` m2 `. Supply a custom LlmProvider or enable the "
       "`universal-llm-provider` feature."},
      {"   ", "m1",
       "No built-in LLM provider is available for model `m1`. Supply a custom LlmProvider or enable the "
       "`universal-llm-provider` feature."},
      {"\t", "",
       "No built-in LLM provider is available for model ``. Supply a custom LlmProvider or enable the "
       "`universal-llm-provider` feature."},
      {"   ", nullptr, "Missing model. Set AgentDefinition.model or TOVI_MODEL."},
      {"", "\xff", "Missing model. Set AgentDefinition.model or TOVI_MODEL."},
  };
  for (const Case& c : cases) {
    TempDir dir;
    env.set(c.env);
    Result<std::unique_ptr<Agent>> agent = without_provider(dir.path(), c.model);
    ASSERT_FALSE(agent.ok()) << c.model;
    EXPECT_EQ(agent.error(), c.error) << c.model;
    const std::filesystem::path agent_dir = dir.path() / ".kelvorinth" / "agents" / "helper";
    for (const char* sub : {"memory", "sessions", "tasks"}) {
      EXPECT_TRUE(std::filesystem::is_directory(agent_dir / sub)) << sub;
    }
  }
}

TEST(Agent, FolderErrorsStopTheSetUp) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / ".kelvorinth" / "agents");
  ASSERT_TRUE(write_file_atomic(dir.path() / ".kelvorinth" / "agents" / "helper", "").ok());
  Result<std::unique_ptr<Agent>> agent = without_provider(dir.path(), "m");
  ASSERT_FALSE(agent.ok());
  EXPECT_EQ(agent.error().rfind("Failed to create memory workspace: ", 0), 0u) << agent.error();
  EXPECT_GT(agent.error().size(), std::string("Failed to create memory workspace: ").size());
}

TEST(Agent, ProviderWithEmptyModelSetsUp) {
  TempDir dir;
  AgentConfig config;
  config.definition = AgentDefinition{"", "", "", 0};
  config.workspace_home = dir.path();
  config.llm = std::make_unique<testing::ScriptedLlm>(std::make_shared<testing::Script>());
  Result<std::unique_ptr<Agent>> agent = Agent::create(std::move(config));
  ASSERT_TRUE(agent.ok()) << agent.error();
  EXPECT_EQ((*agent)->definition().model, "");
  EXPECT_EQ((*agent)->workspace().agent_dir, dir.path() / ".kelvorinth" / "agents" / "agent");
  EXPECT_EQ((*agent)->registry().size(), 3u);  // the built-in tools
}

// How many folder entries the sweeps of this process read while `work` runs.
template <typename Work>
uint64_t entries_swept(Work work) {
  const uint64_t before = directory_entries_swept_for_testing();
  work();
  return directory_entries_swept_for_testing() - before;
}

// Writes killed in the middle leave temporary files beside their targets. A turn removes those of
// the folders it uses (its task folder, the sessions folder, the memory folders) before the model
// or its tools can meet them; set-up reads no folder at all.
TEST(Agent, TurnsRemoveWhatKilledWritesLeftBeforeAnyoneSeesIt) {
  namespace fs = std::filesystem;
  forget_swept_folders_for_testing();
  TempDir dir;
  const fs::path agent_dir = dir.path() / ".kelvorinth" / "agents" / "helper";
  const pid_t dead = dead_pid();
  const std::string stale[] = {"sessions/" + temp_name_of("chat.json", dead, 0),
                               "memory/summary/" + temp_name_of("chat.json", dead, 3),
                               "tasks/chat/" + temp_name_of("b.md", dead, 11),
                               "tasks/chat/notes/" + temp_name_of("a.md", dead, 12)};
  // A model's files named like temporary files are its own, whatever process id they seem to
  // name; a writer in another pid namespace (another token) may still be running; the older shape
  // carries no token and proves nothing; other sessions' task folders are not this turn's.
  const std::string kept[] = {"sessions/chat.json",
                              "tasks/chat/notes/a.md",
                              "tasks/chat/report.tmp-final",
                              "tasks/chat/x.tmp-1-0",
                              "tasks/chat/report.tmp-2024-12",
                              "tasks/chat/notes/a.md.tmp-" + std::to_string(dead) + "-12",
                              "tasks/chat/" + temp_name_of("c.md", dead, 1, other_temp_token()),
                              "sessions/" + temp_name_of("chat.json", dead, 2, other_temp_token()),
                              "tasks/chat/.d.md.tovi-tmp-" + std::to_string(dead) + "-4",
                              "tasks/other/" + temp_name_of("e.md", dead, 5)};
  for (const std::string& name : stale) {
    ASSERT_TRUE(create_dir_all((agent_dir / name).parent_path()).ok());
    ASSERT_TRUE(write_file_atomic(agent_dir / name, "partial").ok());
  }
  for (const std::string& name : kept) {
    ASSERT_TRUE(create_dir_all((agent_dir / name).parent_path()).ok());
    ASSERT_TRUE(write_file_atomic(agent_dir / name, "[]").ok());
  }

  // The model lists the task folder and reads a stale file by its name; at its first call the
  // session folder has been swept already.
  auto script = std::make_shared<testing::Script>();
  script->replies.push_back(testing::tool_reply(
      "", {R"({"id":"ls","function":{"name":"exec","arguments":{"cmd":"ls -aR"}}})",
           R"({"id":"read","function":{"name":"read_file","arguments":{"path":"notes/)" +
                temp_name_of("a.md", dead, 12) + R"("}}})"}));
  script->replies.push_back(testing::text_reply("done"));
  bool session_stale_seen = true;
  AgentConfig config;
  config.definition = AgentDefinition{"Helper", "", "m", 3};
  config.workspace_home = dir.path();
  config.llm = std::make_unique<testing::ScriptedLlm>(
      script, [&] { session_stale_seen = session_stale_seen && fs::exists(agent_dir / stale[0]); });
  Result<std::unique_ptr<Agent>> agent = Agent::create(std::move(config));
  ASSERT_TRUE(agent.ok()) << agent.error();
  for (const std::string& name : stale) EXPECT_TRUE(fs::exists(agent_dir / name)) << "set-up read " << name;

  AgentRunResult result = (*agent)->run("chat", "look around");
  EXPECT_EQ(result.content, "done");
  EXPECT_FALSE(session_stale_seen);
  for (const std::string& name : stale) EXPECT_FALSE(fs::exists(agent_dir / name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(agent_dir / name)) << name;
  ASSERT_EQ(script->calls.size(), 2u);
  const std::vector<LlmMessage>& second = script->calls[1];
  ASSERT_GE(second.size(), 2u);
  const std::string& listing = second[second.size() - 2].content;
  EXPECT_EQ(listing.find(temp_file_token()), std::string::npos) << listing;
  EXPECT_NE(listing.find("report.tmp-final"), std::string::npos) << listing;
  EXPECT_NE(listing.find(other_temp_token()), std::string::npos) << listing;
  EXPECT_EQ(second.back().content, "File not found.");
}

// Set-up and the first turn read the folders that turn uses, not the whole agent folder: the files
// the model left in other task folders cost nothing, and a second agent of the same name (a server
// making one per request) reads no folder again, not even the task folder the first turn made and
// its model wrote into.
TEST(Agent, SetUpAndTurnsDoNotWalkTheTaskFolders) {
  namespace fs = std::filesystem;
  forget_swept_folders_for_testing();
  TempDir dir;
  const fs::path tasks = dir.path() / ".kelvorinth" / "agents" / "helper" / "tasks";
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path folder = tasks / ("old-" + std::to_string(i % 3)) / "out";
    ASSERT_TRUE(create_dir_all(folder).ok());
    ASSERT_TRUE(write_file_atomic(folder / ("f" + std::to_string(i)), "x").ok());
  }
  auto make_agent = [&](bool writes) {
    auto script = std::make_shared<testing::Script>();
    if (writes) {
      script->replies.push_back(testing::tool_reply(
          "", {R"({"id":"w","function":{"name":"write_file","arguments":{"path":"out/a.md","content":"x"}}})"}));
    }
    script->replies.push_back(testing::text_reply("hi"));
    AgentConfig config;
    config.definition = AgentDefinition{"Helper", "", "m", 3};
    config.workspace_home = dir.path();
    config.llm = std::make_unique<testing::ScriptedLlm>(script);
    config.memory = testing::probe_memory(std::make_shared<testing::MemoryProbe>());
    Result<std::unique_ptr<Agent>> agent = Agent::create(std::move(config));
    EXPECT_TRUE(agent.ok()) << agent.error();
    return agent.ok() ? std::move(agent).value() : nullptr;
  };
  std::unique_ptr<Agent> first;
  EXPECT_EQ(entries_swept([&] { first = make_agent(true); }), 0u);
  ASSERT_NE(first, nullptr);
  // The new task folder and the sessions folder: a few entries.
  EXPECT_LT(entries_swept([&] { EXPECT_EQ(first->run("chat", "hello").content, "hi"); }), 10u);

  std::unique_ptr<Agent> second;
  EXPECT_EQ(entries_swept([&] {
              second = make_agent(false);
              ASSERT_NE(second, nullptr);
              EXPECT_EQ(second->run("chat", "again").content, "hi");
            }),
            0u);
  EXPECT_TRUE(fs::exists(tasks / "chat" / "out" / "a.md"));
}

// Two agents of one name share their folder; a server that makes an agent per request has many.
TEST(Agent, ConcurrentTurnsOfSameNamedAgentsKeepEveryMessage) {
  namespace fs = std::filesystem;
  TempDir dir;
  constexpr int kAgents = 2;
  constexpr int kTurns = 60;
  std::vector<std::unique_ptr<Agent>> agents;
  for (int a = 0; a < kAgents; ++a) {
    auto script = std::make_shared<testing::Script>();
    for (int t = 0; t < kTurns; ++t) {
      // A tool call first, so that the session is also saved in the middle of the turn.
      script->replies.push_back(testing::tool_reply(
          "", {R"({"id":"r","function":{"name":"read_file","arguments":{"path":"none.txt"}}})"}));
      script->replies.push_back(testing::text_reply("answer " + std::to_string(a) + "-" + std::to_string(t)));
    }
    AgentConfig config;
    config.definition = AgentDefinition{a == 0 ? "Twin Bot" : "twin_bot", "", "m", 4};
    config.workspace_home = dir.path();
    config.llm = std::make_unique<testing::ScriptedLlm>(script);
    std::vector<std::unique_ptr<MemoryBackend>> stores;
    stores.push_back(std::make_unique<SlidingWindowMemory>(dir.path() / ".kelvorinth" / "agents" / "twin-bot" /
                                                               "memory", 1000));
    config.memory = MemoryManager(std::make_unique<testing::FixedRouter>(), std::move(stores));
    Result<std::unique_ptr<Agent>> made = Agent::create(std::move(config));
    ASSERT_TRUE(made.ok()) << made.error();
    agents.push_back(std::move(made).value());
  }
  std::vector<std::thread> threads;
  for (int a = 0; a < kAgents; ++a) {
    threads.emplace_back([&, a] {
      // Session ids that differ only in spelling name one session file.
      for (int t = 0; t < kTurns; ++t) {
        agents[a]->run(a == 0 ? "Shared Chat" : "shared-chat", "ask " + std::to_string(a) + "-" + std::to_string(t));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  Result<SessionHistory> history = load_session_file(agents[0]->workspace().sessions_dir / "shared-chat.json");
  ASSERT_TRUE(history.ok()) << history.error();
  std::set<std::string> asked, answered;
  size_t systems = 0;
  for (const SessionMessage& message : *history) {
    const json::Value* content = message.payload.find("content");
    if (message.sender == "user") asked.insert(content->as_string());
    if (message.sender == "assistant" && !content->as_string().empty()) answered.insert(content->as_string());
    if (message.sender == "system") ++systems;
  }
  EXPECT_EQ(asked.size(), size_t{kAgents * kTurns});
  EXPECT_EQ(answered.size(), size_t{kAgents * kTurns});
  EXPECT_EQ(systems, 1u);
  EXPECT_EQ(history->size(), size_t{kAgents * kTurns * 4 + 1});  // user, call, tool result, answer
  // Every exchange reached the shared memory file too.
  Result<std::string> window = read_file(agents[0]->workspace().memory_dir / "sliding_window" / "shared-chat.jsonl");
  ASSERT_TRUE(window.ok()) << window.error();
  EXPECT_EQ(std::count(window->begin(), window->end(), '\n'), 2 * kAgents * kTurns);
}

// Every file of a workspace, with the clock readings in ids and times (long digit runs) made "N".
std::string normalized_files(const std::filesystem::path& root) {
  std::string out;
  for (const auto& [name, bytes] : snapshot(root)) {
    out.append("== ").append(name).append("\n");
    for (size_t i = 0; i < bytes.size();) {
      size_t end = i;
      while (end < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[end]))) ++end;
      if (end - i >= 12) {
        out.push_back('N');
        i = end;
      } else if (end > i) {
        out.append(bytes, i, end - i);
        i = end;
      } else {
        out.push_back(bytes[i++]);
      }
    }
    out.push_back('\n');
  }
  return out;
}

// A host loop that gives back the conversation with its first user message changed and its
// answer appended.
class EditingHostLoop final : public AgentLoopHandler {
 public:
  std::string run(std::string request) override {
    Result<json::Value> parsed = json::parse(request);
    if (!parsed.ok() || parsed->find("messages") == nullptr) return "no request";
    json::Value messages = *parsed->find("messages");
    for (json::Value& message : messages.as_array()) {
      if (message.find("role") && message.find("role")->as_string() == "user") {
        message.set("content", "changed by the host");
        break;
      }
    }
    json::Value answer = json::Value::object();
    answer.set("role", "assistant");
    answer.set("content", "From the host.");
    messages.as_array().push_back(std::move(answer));
    json::Value reply = json::Value::object();
    reply.set("content", "From the host.");
    reply.set("messages", std::move(messages));
    return json::write_compact(reply);
  }
};

// A sequence of turns on one session, with the file changed by others in between. With
// `fresh_agents` every turn is served by a new agent, which reads the session from its file as the
// first turn of an agent always does; otherwise one agent serves them all (and a second agent of
// the same name some). Gives, after each step, the reply and every file of the workspace.
std::vector<std::string> session_scenario(const std::filesystem::path& root, bool fresh_agents) {
  auto script = std::make_shared<testing::Script>();
  auto make = [&] {
    AgentConfig config;
    config.definition = AgentDefinition{"Long Bot", "You help.", "m", 6};
    config.workspace_home = root;
    config.tools = testing::echo_tools();
    config.llm = std::make_unique<testing::ScriptedLlm>(script);
    Result<std::unique_ptr<Agent>> made = Agent::create(std::move(config));
    EXPECT_TRUE(made.ok());
    return made.ok() ? std::move(made).value() : nullptr;
  };
  std::unique_ptr<Agent> agent = make();
  std::unique_ptr<Agent> twin = make();
  const std::filesystem::path file = session_state_path(agent->workspace().sessions_dir, "Long Chat");
  std::vector<std::string> trace;
  auto turn = [&](Agent& by, std::string_view session, std::string_view message,
                  std::vector<LlmResult<LlmResponse>> replies, bool host_loop = false) {
    for (auto& reply : replies) script->replies.push_back(std::move(reply));
    std::unique_ptr<Agent> fresh = fresh_agents ? make() : nullptr;
    Agent& serving = fresh ? *fresh : by;
    if (host_loop) serving.set_agent_loop(std::make_unique<CallbackAgentLoop>(std::make_shared<EditingHostLoop>()));
    std::string reply = serving.run(session, message).content;
    if (host_loop) serving.set_agent_loop(nullptr);
    trace.push_back(std::string(message) + " -> " + reply + "\n" + normalized_files(root));
  };
  auto edit = [&](const std::function<void(std::string&)>& change) {
    Result<std::string> text = read_file(file);
    ASSERT_TRUE(text.ok()) << text.error();
    change(*text);
    ASSERT_TRUE(write_file_atomic(file, *text).ok());
  };
  using testing::text_reply;
  using testing::tool_reply;

  turn(*agent, "Long Chat", "hello", {text_reply("Hello.")});
  turn(*agent, "Long Chat", "use tools",
       {tool_reply("Checking.", {R"({"id":"c1","function":{"name":"echo","arguments":{"q":"a\"b"}}})",
                                 R"({"id":"c2","function":{"name":"alpha","arguments":"{\"n\":[1,2.5]}"}})"}),
        text_reply("Both ran.")});
  turn(*agent, "Long Chat", "text tool",
       {text_reply(R"({"tool": "echo", "args": {"z": "\u00e9\n"}})"), text_reply("Écho done.\t")});
  // Someone appends a message of the old bare form and writes the file compact.
  edit([](std::string& text) {
    Result<json::Value> value = json::parse(text);
    ASSERT_TRUE(value.ok());
    json::Value bare = json::Value::object();
    bare.set("role", "user");
    bare.set("content", "added by hand");
    value->as_array().push_back(std::move(bare));
    text = json::write_compact(*value);
  });
  turn(*agent, "Long Chat", "after the edit", {LlmError::provider("busy"), text_reply("Recovered.")});
  // Someone changes a letter in place: same file, same size, a later modification time.
  [&] {
    Result<std::string> text = read_file(file);
    ASSERT_TRUE(text.ok());
    size_t at = text->rfind("Recovered.");
    ASSERT_NE(at, std::string::npos);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "r", 1, static_cast<off_t>(at)), 1);
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    times[1].tv_sec += 1;
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }();
  turn(*agent, "Long Chat", "same size", {text_reply("Seen.")});
  turn(*twin, "Long Chat", "from the twin", {text_reply("Twin here.")});
  turn(*agent, "Long Chat", "back again", {text_reply("Back.")});
  turn(*agent, "Other Chat", "elsewhere", {text_reply("Other.")});
  turn(*agent, "Long Chat", "and back", {text_reply("Long again.")});
  turn(*agent, "Long Chat", "to the host", {}, true);
  turn(*agent, "Long Chat", "after the host", {text_reply("Noted.")});
  edit([](std::string& text) { text = "[]"; });
  turn(*agent, "Long Chat", "emptied", {text_reply("Fresh start.")});
  std::filesystem::remove(file);
  turn(*agent, "Long Chat", "removed", {text_reply("New again.")});
  edit([](std::string& text) { text += " x"; });
  turn(*agent, "Long Chat", "broken", {});
  edit([](std::string& text) { text.resize(text.size() - 2); });
  turn(*agent, "Long Chat", "mended", {tool_reply("", {R"({"function":{"name":"echo","arguments":{}}})"}),
                                       text_reply("Mended.")});
  for (const std::vector<LlmMessage>& call : script->calls) {
    std::string line;
    for (const LlmMessage& m : call) line += std::string(role_name(m.role)) + ":" + m.content + "|";
    trace.push_back(line);
  }
  return trace;
}

// Agents keep nothing between turns that could make a file differ from what a fresh agent,
// reading the session from its file, writes; nor what the model is shown.
TEST(Agent, TurnsWriteWhatFreshAgentsWrite) {
  TempDir dir;
  const std::filesystem::path root = dir.path() / "home";  // the same folder for both: prompts name it
  std::vector<std::string> expected = session_scenario(root, true);
  std::filesystem::remove_all(root);
  std::vector<std::string> seen = session_scenario(root, false);
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], expected[i]) << "step " << i;
}

TEST(Agent, SuppliedMemoryIsUsed) {
  AgentHarness h;
  ASSERT_TRUE(h.agent);
  h.script->replies.push_back(testing::text_reply("hi"));
  h.agent->run("s", "hello");
  EXPECT_EQ(h.probe->calls.front(), "recall:s:hello");
  // The default stores were never created, so their files are absent.
  EXPECT_TRUE(std::filesystem::is_empty(h.agent->workspace().memory_dir));
}

TEST(Agent, DefaultMemoryStoresAreWritten) {
  AgentHarness::Options options;
  options.default_memory = true;
  AgentHarness h(std::move(options));
  ASSERT_TRUE(h.agent);
  h.script->replies.push_back(testing::text_reply("Nice to meet you, Ada."));
  h.script->replies.push_back(testing::text_reply("You are Ada."));
  EXPECT_EQ(h.agent->run("first", "My name is Ada").content, "Nice to meet you, Ada.");
  EXPECT_FALSE(std::filesystem::is_empty(h.agent->workspace().memory_dir));
  EXPECT_EQ(h.agent->run("first", "Who am I?").content, "You are Ada.");
  // The second run continues the session: the model saw the earlier exchange.
  ASSERT_EQ(h.script->calls.size(), 2u);
  EXPECT_EQ(h.script->calls[1].size(), 4u);  // system, user, answer, user
}

TEST(Agent, RunsWithTheRealFileTools) {
  AgentHarness h;
  h.script->replies.push_back(testing::tool_reply(
      "", {R"({"id":"w","function":{"name":"write_file","arguments":"{\"path\":\"note.md\",\"content\":\"hello\"}"}})"}));
  h.script->replies.push_back(
      testing::tool_reply("", {R"({"id":"r","function":{"name":"read_file","arguments":{"path":"note.md"}}})"}));
  h.script->replies.push_back(testing::text_reply("done"));
  AgentRunResult result = h.agent->run("Notes", "write then read");
  EXPECT_EQ(result.content, "done");
  EXPECT_EQ(*read_file(h.agent->workspace().tasks_dir / "notes" / "note.md"), "hello");
  ASSERT_EQ(h.script->calls.size(), 3u);
  EXPECT_EQ(h.script->calls[2].back().role, Role::Tool);
  EXPECT_EQ(h.script->calls[2].back().tool_call_id, "r");
  EXPECT_NE(h.script->calls[2].back().content.find("hello"), std::string::npos) << h.script->calls[2].back().content;
}

TEST(Agent, ResolveModel) {
  ModelEnv env;
  env.set("fallback");
  EXPECT_EQ(*resolve_model(" x "), " x ");
  EXPECT_EQ(*resolve_model("\xe3\x80\x80"), "fallback");  // an ideographic space is white space
  env.set(nullptr);
  EXPECT_EQ(resolve_model("").error(), "Missing model. Set AgentDefinition.model or TOVI_MODEL.");
}

TEST(LlmProvider, ErrorDisplayAndSummaryAdapter) {
  EXPECT_EQ(LlmError::provider("abc").display(), "Provider error: abc");
  EXPECT_EQ(LlmError::config("").display(), "Config error: ");

  auto script = std::make_shared<testing::Script>();
  testing::ScriptedLlm llm(script);
  ProviderSummaryModel summary(llm);
  script->replies.push_back(testing::text_reply("a summary"));
  Result<std::string> text = summary.complete("summarise this");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "a summary");
  EXPECT_EQ(script->calls[0], (std::vector<LlmMessage>{LlmMessage{Role::User, "summarise this", std::nullopt}}));
  EXPECT_EQ(summary.complete("again").error(), "Provider error: script exhausted");

  std::unique_ptr<LlmStream> stream = make_ended_llm_stream();
  EXPECT_FALSE(stream->next());
  EXPECT_EQ(stream->size_hint().first, 0u);
}

}  // namespace
}  // namespace tovi::core
