/*
 * Checks how an agent name becomes a folder slug, and how the workspace folders, session file
 * names and per-task folders are built under a root. The root comes from the caller, or else from
 * HOME, then USERPROFILE, then the current folder. The slug lowercases ASCII letters and digits
 * and folds each run of other characters into one '-'. It trims '-' at both ends and falls back to
 * "agent" when nothing is left. EnvGuard snapshots the two variables so the environment test
 * leaves the process as it found it.
 */
#include "core/agent/workspace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/agent/run_options.h"

namespace tovi::core {
namespace {

namespace fs = std::filesystem;

// Sets or unsets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // Records each variable's value, or its absence as nullopt, at the same index in saved_ so the
  // destructor can pair them up.
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const std::string& n : names_) {
      const char* v = std::getenv(n.c_str());
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (size_t i = 0; i < names_.size(); ++i) {
      // Writes back the saved value, or removes a variable that was unset before, so a variable
      // that was set but empty comes back as set.
      if (saved_[i]) setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      else unsetenv(names_[i].c_str());
    }
  }

 private:
  // names_ and saved_ are parallel: entry i of saved_ belongs to entry i of names_.
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

TEST(Workspace, FoldersBelowTheGivenRoot) {
  Workspace ws = make_workspace("Research Bot", fs::path("/data/root"));
  EXPECT_EQ(ws.agent_dir, fs::path("/data/root/.kelvorinth/agents/research-bot"));
  EXPECT_EQ(ws.memory_dir, fs::path("/data/root/.kelvorinth/agents/research-bot/memory"));
  EXPECT_EQ(ws.sessions_dir, fs::path("/data/root/.kelvorinth/agents/research-bot/sessions"));
  EXPECT_EQ(ws.tasks_dir, fs::path("/data/root/.kelvorinth/agents/research-bot/tasks"));
  // A trailing separator on the root does not add an empty component.
  EXPECT_EQ(make_workspace("x", fs::path("/data/root/")).agent_dir, fs::path("/data/root/.kelvorinth/agents/x"));
  // Both characters are non-ASCII, so the slug trims down to nothing and becomes "agent"; an empty
  // root leaves a relative path.
  EXPECT_EQ(make_workspace("日本", fs::path("")).agent_dir, fs::path(".kelvorinth/agents/agent"));
  // Spaces, underscores and a double hyphen each collapse to one '-', and upper case is lowered,
  // so all three names share one folder.
  for (const char* name : {"My Agent", "my_agent", "MY--AGENT"}) {
    EXPECT_EQ(make_workspace(name, fs::path("r")).agent_dir, fs::path("r/.kelvorinth/agents/my-agent")) << name;
  }
}

TEST(Workspace, RootFromTheEnvironment) {
  // Declared before the first setenv so the destructor restores both variables even if a fatal
  // assertion returns from the test early.
  EnvGuard guard({"HOME", "USERPROFILE"});
  setenv("HOME", "/home/u", 1);
  setenv("USERPROFILE", "/profile", 1);
  EXPECT_EQ(make_workspace("a", std::nullopt).agent_dir, fs::path("/home/u/.kelvorinth/agents/a"));
  setenv("HOME", "", 1);  // set, even empty: USERPROFILE is not consulted
  EXPECT_EQ(make_workspace("a", std::nullopt).agent_dir, fs::path(".kelvorinth/agents/a"));
  setenv("HOME", "\xff", 1);  // not valid UTF-8: counts as unset
  EXPECT_EQ(make_workspace("a", std::nullopt).agent_dir, fs::path("/profile/.kelvorinth/agents/a"));
  unsetenv("HOME");
  unsetenv("USERPROFILE");
  // With neither variable usable the root is ".", which keeps an explicit "./" prefix, unlike the
  // empty-HOME case.
  EXPECT_EQ(make_workspace("a", std::nullopt).agent_dir, fs::path("./.kelvorinth/agents/a"));
}

TEST(Workspace, SessionFilesAndTaskFoldersUseTheSlug) {
  Workspace ws = make_workspace("a", fs::path("/r"));
  // Session ids go through the same slug rule, so "Chat 1" and "chat-1" map to one file.
  EXPECT_EQ(session_state_path(ws.sessions_dir, "Chat 1"), ws.sessions_dir / "chat-1.json");
  EXPECT_EQ(session_state_path(ws.sessions_dir, "chat-1"), ws.sessions_dir / "chat-1.json");
  // The ".." and "/" are just separator characters and are trimmed, so the file stays inside
  // sessions_dir.
  EXPECT_EQ(session_state_path(ws.sessions_dir, "../x"), ws.sessions_dir / "x.json");
  EXPECT_EQ(session_state_path(ws.sessions_dir, "---"), ws.sessions_dir / "agent.json");

  // "C:/tmp" slugs to "c-tmp"; with default options the task folder is tasks_dir plus that slug
  // and none of the optional extras is set.
  ToolContext context = make_tool_context(ws, "C:/tmp", AgentRunOptions{});
  EXPECT_EQ(context.agent_dir, ws.agent_dir);
  EXPECT_EQ(context.sessions_dir, ws.sessions_dir);
  EXPECT_EQ(context.workspace_dir, ws.tasks_dir / "c-tmp");
  EXPECT_FALSE(context.workflow_task);
  EXPECT_FALSE(context.attachment);
  EXPECT_FALSE(context.extension);

  AgentRunOptions options;
  options.workspace_dir = fs::path("/elsewhere/task");
  options.workflow_task = TaskRunRequest{"wf", "run-1", "node", 2};
  // An explicit workspace_dir in the options wins over the task name, and the workflow request is
  // carried through unchanged.
  context = make_tool_context(ws, "ignored", options);
  EXPECT_EQ(context.workspace_dir, fs::path("/elsewhere/task"));
  ASSERT_TRUE(context.workflow_task);
  EXPECT_EQ(context.workflow_task->attempt, 2u);
}

TEST(Workspace, ANulInANameOrSessionIdNeverCutsAPathShort) {
  using namespace std::string_literals;
  // The slug keeps only ASCII letters and digits, so a NUL becomes a '-' like any other character.
  struct Case {
    std::string text;
    std::string slug;
  } cases[] = {{"a\0b"s, "a-b"}, {"a\0"s, "a"}, {"\0"s, "agent"}, {"..\0/x"s, "x"}, {"s\0\0t"s, "s-t"}};
  for (const Case& c : cases) {
    Workspace ws = make_workspace(c.text, fs::path("/r"));
    // One text serves as agent name, session id and task name, and all four paths must use the
    // same slug, e.g. "s\0\0t" gives "s-t".
    EXPECT_EQ(ws.agent_dir, fs::path("/r/.kelvorinth/agents") / c.slug);
    EXPECT_EQ(session_state_path(ws.sessions_dir, c.text), ws.sessions_dir / (c.slug + ".json"));
    EXPECT_EQ(default_task_dir(ws, c.text), ws.tasks_dir / c.slug);
    EXPECT_EQ(make_tool_context(ws, c.text, AgentRunOptions{}).workspace_dir, ws.tasks_dir / c.slug);
  }
}

TEST(Workspace, PathTextReplacesBrokenBytes) {
  // 0xFF is not valid UTF-8, so it comes back as the replacement character U+FFFD, encoded EF BF
  // BD.
  EXPECT_EQ(path_text(fs::path("/a/b\xff")), "/a/b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tovi::core
