/*
 * Tests the steps that run before a turn's model call. split_agentic_loop separates a tagged loop
 * section from the system prompt, and render_memory_context turns recalled entries into a text
 * block. prepare_session combines both when a session has no stored messages: it recalls memory
 * for the session and the message, then opens the history with a system prompt. A stored session
 * is continued without recall or a new system message. AgentHarness supplies the agent and a probe
 * store that logs each recall, and a prepared history is never written to the session file.
 */
#include "core/agent/session_preparation.h"

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "base/atomic_write.h"
#include "base/file.h"
#include "base/swept_folders.h"
#include "core/message/session_file.h"
#include "fake_tool.h"
#include "json/reader.h"
#include "json/writer.h"
#include "test_support/dead_pid.h"
#include "test_support/temp_names.h"

namespace tovi::core {
namespace {

using testing::AgentHarness;

// Spells out the built-in loop text that a prompt falls back to. It is compared with
// kDefaultLoopInstructions below, so any change to that constant fails here as well as in its
// length check.
const std::string kDefaultInstructions =
    "- Process each incoming user message as a loop:\n"
    "  1. Receive the message.\n"
    "  2. Interpret it.\n"
    "  3. Choose the next action.\n"
    "  4. Either reply immediately, call a tool, or ask a follow-up question.\n"
    "  5. If you call a tool, read the result and continue the loop.\n"
    "  6. Stop only when a final reply is ready.\n"
    "- One user message may require multiple internal iterations before the final answer.\n"
    "- If a tool is needed, prefer native tool calls. If native tool calling is unavailable, respond with ONLY "
    "{\"tool\": \"tool_name\", \"args\": {...}}.\n"
    "- When done, respond with plain text.";

// The system prompt as a new session of the harness's agent must open with.
std::string expected_prompt(const AgentHarness& h, std::string_view session_id, std::string_view prompt_line,
                            std::string_view loop, std::string_view memory_block) {
  const Workspace& ws = h.agent->workspace();
  // Builds the expected prompt piece by piece: a name line, the prompt part followed by the tool
  // sentence, the loop text, the compact JSON tools catalog, then the agent folder and the
  // session's default task folder.
  std::string text = "You are " + h.agent->definition().name + ".\n" + std::string(prompt_line) +
                     " Use tools via JSON calls when needed.\n" + std::string(loop) + "\nAvailable tools: " +
                     json::write_compact(tools_catalog(h.agent->registry())) + "\nAgent workspace: " +
                     ws.agent_dir.string() + "\nCurrent task workspace: " + default_task_dir(ws, session_id).string() +
                     "\n- When using write_file or read_file, use simple relative paths (e.g. \"note.md\", "
                     "\"output/data.csv\"). Paths are resolved relative to the current task workspace automatically. "
                     "Do NOT construct full workspace paths manually.";
  // The memory block follows a blank line and only when it is non-empty, so passing "" describes a
  // prompt with no memory section.
  if (!memory_block.empty()) text += "\n\n" + std::string(memory_block);
  return text;
}

const std::string& system_content(const SessionHistory& history) {
  // Expects a non-empty history whose first payload has a string content; every caller asserts the
  // result was ok before calling this.
  return history.front().payload.find("content")->as_string();
}

TEST(SplitAgenticLoop, Table) {
  struct Case {
    std::string prompt;
    std::string prompt_part;
    std::string loop;  // empty: the default instructions
  };
  // The cases show that only the first complete open-then-close pair counts. Text around the pair
  // is trimmed and joined by a newline, or kept alone if one side is empty. A blank loop falls
  // back to the default, and an unclosed or reversed pair leaves the prompt untouched.
  const Case cases[] = {
      {"Be brief. <tovi:agentic-loop> Think first. </tovi:agentic-loop> Thanks.", "Be brief.\nThanks.", "Think first."},
      {"  Plain prompt  ", "  Plain prompt  ", ""},
      {"A <tovi:agentic-loop> \n\t </tovi:agentic-loop> B", "A\nB", ""},
      {"<tovi:agentic-loop>x</tovi:agentic-loop>", "", "x"},
      {" only before <tovi:agentic-loop>x</tovi:agentic-loop>", "only before", "x"},
      {"A <tovi:agentic-loop> open only", "A <tovi:agentic-loop> open only", ""},
      {"</tovi:agentic-loop> B <tovi:agentic-loop> C", "</tovi:agentic-loop> B <tovi:agentic-loop> C", ""},
      {"<tovi:agentic-loop>1</tovi:agentic-loop> after <tovi:agentic-loop>2</tovi:agentic-loop>",
       "after <tovi:agentic-loop>2</tovi:agentic-loop>", "1"},
  };
  for (const Case& c : cases) {
    auto [prompt, loop] = split_agentic_loop(c.prompt);
    EXPECT_EQ(prompt, c.prompt_part) << c.prompt;
    EXPECT_EQ(loop, c.loop.empty() ? kDefaultInstructions : c.loop) << c.prompt;
  }
  // Pins the length so an edit to the default text shows up in this test as well as in the
  // equality check below.
  EXPECT_EQ(kDefaultLoopInstructions.size(), 569u);
  EXPECT_EQ(kDefaultLoopInstructions, kDefaultInstructions);
}

TEST(RenderMemoryContext, OneLinePerEntry) {
  EXPECT_EQ(render_memory_context({}), "");
  std::vector<MemoryEntry> entries{{1, "recent-0", "user: hi", 0.5f, MemoryEntryKind::Recent},
                                   {2, "name", "Ada", 0.9f, MemoryEntryKind::Entity}};
  // Each line shows only the kind tag and the third field in the order given; the key and score
  // never reach the text.
  EXPECT_EQ(render_memory_context(entries), "## Memory Context\n- [recent] user: hi\n- [entity] Ada");
}

TEST(PrepareSession, NewSessionOpensWithTheSystemPrompt) {
  AgentHarness h;
  ASSERT_TRUE(h.agent);
  // Session id "Chat 1" yields the task folder "chat-1", which the check below confirms.
  Result<SessionHistory> history = prepare_session(*h.agent, "Chat 1", "hello", AgentRunOptions{});
  ASSERT_TRUE(history.ok()) << history.error();
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ(system_content(*history), expected_prompt(h, "Chat 1", "You help.", kDefaultInstructions, ""));
  EXPECT_EQ((*history)[0].sender, "system");
  EXPECT_FALSE((*history)[0].prev_message_id);
  const SessionMessage& user = (*history)[1];
  EXPECT_EQ(user.sender, "user");
  EXPECT_EQ(user.prev_message_id, (*history)[0].message_id);
  // The request id varies between runs, so normalize_ids replaces it with "req-N" before the
  // payload is compared.
  EXPECT_EQ(testing::normalize_ids(json::write_compact(user.payload)),
            R"({"content":"hello","request_id":"req-N","role":"user"})");
  EXPECT_TRUE(std::filesystem::is_directory(h.agent->workspace().tasks_dir / "chat-1"));
  // The probe logs each call as "recall:<session>:<message>", so exactly one recall happened for
  // this new session.
  EXPECT_EQ(h.probe->calls, (std::vector<std::string>{"recall:Chat 1:hello"}));
  // Preparation writes no session file.
  EXPECT_FALSE(std::filesystem::exists(h.session_file("Chat 1")));
}

TEST(PrepareSession, SystemPromptWithMemoryAndHostTools) {
  AgentHarness::Options options;
  options.name = "Ada's helper";
  options.system_prompt = "";
  options.tools = testing::echo_tools();
  AgentHarness h(std::move(options));
  ASSERT_TRUE(h.agent);
  h.probe->recall_entries = {{5, "recent-0", "user: I like tea", 0.5f, MemoryEntryKind::Recent},
                             {9, "name", "Ada", 0.9f, MemoryEntryKind::Entity},
                             {1, "name", "Ada", 0.9f, MemoryEntryKind::Entity}};  // a repeat, shown once
  Result<SessionHistory> history = prepare_session(*h.agent, "s", "hi", AgentRunOptions{});
  ASSERT_TRUE(history.ok()) << history.error();
  const std::string& prompt = system_content(*history);
  // The memory block lists the entity before the recent entry, which is not the recall order. The
  // second "Ada" entity, with the same key and content, appears only once.
  EXPECT_EQ(prompt, expected_prompt(h, "s", "", kDefaultInstructions,
                                    "## Memory Context\n- [entity] Ada\n- [recent] user: I like tea"));
  // An empty system prompt leaves a second line that begins with a blank.
  EXPECT_NE(prompt.find("\n Use tools via JSON calls when needed.\n"), std::string::npos);
  // Host tools join the built-ins, sorted by name, without white space.
  const std::string catalog_start = R"(Available tools: {"alpha":{"description":"Alpha tool","parameters":{"type":"object"}},"echo":)";
  // The host's "alpha" tool comes first in the catalog because its name sorts first, ahead of
  // "echo" and the built-in tools.
  EXPECT_NE(prompt.find(catalog_start), std::string::npos) << prompt;
  for (const char* builtin : {R"("exec":{)", R"("read_file":{)", R"("write_file":{)"}) {
    EXPECT_NE(prompt.find(builtin), std::string::npos) << builtin;
  }
}

TEST(PrepareSession, FailedRecallLeavesNoMemoryBlock) {
  AgentHarness h;
  h.probe->fail_recall = true;
  h.probe->recall_entries = {{5, "k", "never shown", 1.0f, MemoryEntryKind::Summary}};
  Result<SessionHistory> history = prepare_session(*h.agent, "s", "hi", AgentRunOptions{});
  ASSERT_TRUE(history.ok());
  // A failing recall does not fail preparation: the prompt simply has no memory block, and the
  // entries the probe holds are never shown.
  EXPECT_EQ(system_content(*history), expected_prompt(h, "s", "You help.", kDefaultInstructions, ""));
}

TEST(PrepareSession, ExistingSessionContinuesWithoutRecall) {
  AgentHarness h;
  SessionHistory stored;
  push_session_message(stored, *json::parse(R"({"role":"user","content":"first"})"));
  push_session_message(stored, *json::parse(R"({"role":"assistant","content":"answer"})"));
  ASSERT_TRUE(write_session_file(h.session_file("s"), stored).ok());
  Result<SessionHistory> history = prepare_session(*h.agent, "s", "second", AgentRunOptions{});
  ASSERT_TRUE(history.ok()) << history.error();
  // The stored messages come back unchanged and the new user message links to the last stored one.
  // A stored history is taken as already opened by a system message.
  ASSERT_EQ(history->size(), 3u);  // no system message is inserted
  EXPECT_EQ((*history)[0], stored[0]);
  EXPECT_EQ((*history)[2].prev_message_id, stored[1].message_id);
  EXPECT_TRUE(h.probe->calls.empty());
}

TEST(PrepareSession, EmptyStoredArrayStartsAfresh) {
  AgentHarness h;
  // An empty stored array counts as a new session, so it gets the system prompt and triggers
  // recall.
  ASSERT_TRUE(write_file_atomic(h.session_file("s"), "[]").ok());
  Result<SessionHistory> history = prepare_session(*h.agent, "s", "hi", AgentRunOptions{});
  ASSERT_TRUE(history.ok());
  EXPECT_EQ(history->size(), 2u);
  EXPECT_EQ(history->front().sender, "system");
}

TEST(PrepareSession, Errors) {
  AgentHarness h;
  ASSERT_TRUE(write_file_atomic(h.session_file("bad"), "{\"role\":").ok());
  Result<SessionHistory> corrupt = prepare_session(*h.agent, "bad", "hi", AgentRunOptions{});
  ASSERT_FALSE(corrupt.ok());
  // The JSON parser's message is passed through under two prefixes. The task folder check below
  // shows the folder is made before the session file is read.
  EXPECT_EQ(corrupt.error(), "Session state error: Failed to parse session state: EOF while parsing a value at line 1 column 8");
  EXPECT_TRUE(std::filesystem::is_directory(h.agent->workspace().tasks_dir / "bad"));  // still created

  // This is valid JSON, but a message without a role cannot be decoded into a session message.
  ASSERT_TRUE(write_file_atomic(h.session_file("undecodable"), "[{\"content\":\"no role\"}]").ok());
  EXPECT_EQ(prepare_session(*h.agent, "undecodable", "hi", AgentRunOptions{}).error(),
            "Session state error: Failed to decode session messages.");

  ASSERT_TRUE(write_file_atomic(h.dir.path() / "blocker", "").ok());
  AgentRunOptions options;
  // The task folder would sit under a regular file, so creating it fails. The empty probe log
  // shows that recall is never reached.
  options.workspace_dir = h.dir.path() / "blocker" / "task";
  Result<SessionHistory> blocked = prepare_session(*h.agent, "s", "hi", options);
  ASSERT_FALSE(blocked.ok());
  // rfind from position 0 returns 0 only when the error starts with the prefix.
  EXPECT_EQ(blocked.error().rfind("Workspace error: ", 0), 0u) << blocked.error();
  EXPECT_TRUE(h.probe->calls.empty());
}

TEST(PrepareSession, MakesTheTaskFolderEachTurnUnlessTheCallerJustMadeIt) {
  AgentHarness h;
  const std::filesystem::path plain = h.agent->workspace().tasks_dir / "s";
  ASSERT_TRUE(prepare_session(*h.agent, "s", "one", AgentRunOptions{}).ok());
  ASSERT_TRUE(std::filesystem::is_directory(plain));
  // Removed between turns: made again.
  std::filesystem::remove_all(plain);
  ASSERT_TRUE(prepare_session(*h.agent, "s", "two", AgentRunOptions{}).ok());
  EXPECT_TRUE(std::filesystem::is_directory(plain));

  AgentRunOptions given;
  given.workspace_dir = h.dir.path() / "wf" / "tasks" / "n1";
  ASSERT_TRUE(prepare_session(*h.agent, "given", "hi", given).ok());
  EXPECT_TRUE(std::filesystem::is_directory(*given.workspace_dir));

  // A folder its caller made just before is not looked at again (here it is not there at all).
  AgentRunOptions made;
  made.workspace_dir = h.dir.path() / "wf" / "tasks" / "n2";
  // With the made flag set, preparation skips creating this folder, which the missing folder
  // afterwards proves.
  made.workspace_dir_made = true;
  ASSERT_TRUE(prepare_session(*h.agent, "made", "hi", made).ok());
  EXPECT_FALSE(std::filesystem::exists(*made.workspace_dir));
  // Without a folder of its own the flag means nothing: the session's task folder is made.
  AgentRunOptions flag_only;
  flag_only.workspace_dir_made = true;
  // The flag has effect only together with workspace_dir; on its own the session's task folder is
  // still made.
  ASSERT_TRUE(prepare_session(*h.agent, "flag", "hi", flag_only).ok());
  EXPECT_TRUE(std::filesystem::is_directory(h.agent->workspace().tasks_dir / "flag"));
}

// A given task folder (a workflow attempt's, made again when a resumed run retries its node) is
// swept like the session's own, even when its caller has just made it.
TEST(PrepareSession, SweepsAGivenTaskFolderBeforeTheModelSeesIt) {
  AgentHarness h;
  // Clears the record of folders already swept, so this sweep actually runs in this test.
  forget_swept_folders_for_testing();
  const pid_t dead = dead_pid();
  AgentRunOptions options;
  options.workspace_dir = h.dir.path() / "wf" / "tasks" / "n1";
  options.workspace_dir_made = true;
  // Both temp names belong to a dead process. Only the one built with the default token is removed
  // below, while the one carrying another token survives.
  const std::filesystem::path stale = *options.workspace_dir / "out" / temp_name_of("report.md", dead, 0);
  const std::filesystem::path kept = *options.workspace_dir / "out" / temp_name_of("report.md", dead, 1, other_temp_token());
  for (const auto& path : {stale, kept}) {
    ASSERT_TRUE(create_dir_all(path.parent_path()).ok());
    ASSERT_TRUE(write_file_atomic(path, "partial").ok());
  }
  // The sweep still runs even though workspace_dir_made says the caller has just made the folder.
  ASSERT_TRUE(prepare_session(*h.agent, "wf-session", "hi", options).ok());
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace tovi::core
