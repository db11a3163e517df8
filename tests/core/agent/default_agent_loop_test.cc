/*
 * Tests DefaultAgentLoop, the built-in loop that calls the scripted model, runs the tool calls it
 * returns, retries errors, and moves through the Understand, Observe, Act, Recover and Finalize
 * phases. Each turn emits numbered steps, writes the session file, and calls the memory probe in
 * order: recall, record, consolidate, flush. script->replies queues model results that are used
 * one per call, and script->calls and script->tools record what each call saw. Once the queue is
 * empty, a call fails with "Provider error: script exhausted", which several tests rely on.
 */
#include "core/agent/default_agent_loop.h"
#include "core/agent/run_outcome.h"

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "base/atomic_write.h"
#include "base/file.h"
#include "core/message/session_file.h"
#include "fake_tool.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tovi::core {
namespace {

using testing::AgentHarness;
using testing::LogCapture;
using testing::text_reply;
using testing::tool_reply;

// Same flattening as in the callback tests: index|phase|kind|detail, unescaped.
std::vector<std::string> describe(const std::vector<ExecutionStep>& steps) {
  std::vector<std::string> out;
  for (const ExecutionStep& s : steps) out.push_back(std::to_string(s.index) + "|" + s.phase + "|" + s.kind + "|" + s.detail);
  return out;
}

using Lines = std::vector<std::string>;

// Five iterations unless a test asks for a limit, with the echo tools installed.
std::unique_ptr<AgentHarness> harness(uint64_t max_iterations = 5) {
  AgentHarness::Options options;
  options.max_iterations = max_iterations;
  options.tools = testing::echo_tools();
  return std::make_unique<AgentHarness>(std::move(options));
}

SessionHistory stored(const AgentHarness& h, std::string_view session_id) {
  Result<SessionHistory> loaded = load_session_file(h.session_file(session_id));
  EXPECT_TRUE(loaded.ok()) << loaded.error();
  // On a load failure this returns an empty history, so the size asserts that follow fail instead
  // of indexing past the end.
  return loaded.ok() ? std::move(loaded).value() : SessionHistory{};
}

std::string payload_text(const SessionMessage& m) { return json::write_compact(m.payload); }

// A single text reply gives three steps: start, iteration 1 in Understand, and final. The history
// is system, user and assistant, and memory sees the untrimmed answer.
TEST(DefaultAgentLoop, PlainAnswer) {
  auto h = harness();
  h->script->replies.push_back(text_reply("  Hello there.  "));
  AgentRunResult result = h->agent->run("s1", "hi");
  EXPECT_EQ(result.content, "  Hello there.  ");  // as the model wrote it
  EXPECT_EQ(describe(result.steps), (Lines{"1|Understand|start|Starting run for session `s1`",
                                           "2|Understand|iteration|Iteration 1 entered Understand",
                                           "3|Finalize|final|Agent produced a final response"}));
  SessionHistory history = stored(*h, "s1");
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(payload_text(history[2]), R"({"content":"  Hello there.  ","role":"assistant"})");
  EXPECT_EQ(h->probe->calls, (Lines{"recall:s1:hi", "record:s1:hi:  Hello there.  ", "consolidate:s1", "flush:s1"}));
  // The model saw the system and user messages and the tools sorted by name, without schemas.
  ASSERT_EQ(h->script->calls.size(), 1u);
  // Two messages: the system prompt and the user message.
  ASSERT_EQ(h->script->calls[0].size(), 2u);
  EXPECT_EQ(h->script->calls[0][1], (LlmMessage{Role::User, "hi", std::nullopt}));
  std::vector<std::string> tool_names;
  for (const LlmToolSpec& t : h->script->tools[0]) tool_names.push_back(t.name);
  // Sorted by name, with "alpha" first, whatever order the tools were registered in.
  EXPECT_EQ(tool_names, (Lines{"alpha", "echo", "exec", "read_file", "write_file"}));
  EXPECT_EQ(h->script->tools[0][0].description, "Alpha tool");
}

// The "not json" entry is dropped without a step or a stored call. Arguments may be a JSON string
// or an object. An unknown tool yields a result text rather than ending the turn. After native
// tool calls the loop goes from Understand to Observe.
TEST(DefaultAgentLoop, NativeToolCallsAndTheSessionFile) {
  auto h = harness();
  h->script->replies.push_back(tool_reply(
      "Let me check.", {R"({"id":"c1","function":{"name":"echo","arguments":"{\"x\":1}"}})", "not json",
                        R"({"id":"c2","function":{"name":"alpha","arguments":{"y":[true]}}})",
                        R"({"id":"c3","function":{"name":"nope","arguments":"{}"}})"}));
  h->script->replies.push_back(text_reply("All done."));
  AgentRunResult result = h->agent->run("Tool Run", "go");
  EXPECT_EQ(result.content, "All done.");
  EXPECT_EQ(describe(result.steps),
            (Lines{"1|Understand|start|Starting run for session `Tool Run`",
                   "2|Understand|iteration|Iteration 1 entered Understand",
                   "3|Understand|tool_call|Calling tool `echo` with args {\"x\":1}",
                   "4|Understand|tool_result|Tool `echo` returned echo: {\"x\":1}",
                   "5|Understand|tool_call|Calling tool `alpha` with args {\"y\":[true]}",
                   "6|Understand|tool_result|Tool `alpha` returned alpha: {\"y\":[true]}",
                   "7|Understand|tool_call|Calling tool `nope` with args {}",
                   "8|Understand|tool_result|Tool `nope` returned Unknown tool: nope",
                   "9|Understand|continue|Executed tool(s): echo, alpha, nope. Advancing to Observe",
                   "10|Observe|iteration|Iteration 2 entered Observe",
                   "11|Finalize|final|Agent produced a final response"}));

  // The second model call saw the tool results with their call ids.
  ASSERT_EQ(h->script->calls.size(), 2u);
  const std::vector<LlmMessage>& second = h->script->calls[1];
  // Six messages: system, user, the assistant's tool-call message and three tool results.
  ASSERT_EQ(second.size(), 6u);
  EXPECT_EQ(second[2], (LlmMessage{Role::Assistant, "Let me check.", std::nullopt}));
  EXPECT_EQ(second[3], (LlmMessage{Role::Tool, "echo: {\"x\":1}", "c1"}));

  // The raw file is compared so the pretty-printed layout (two-space indent, keys in order,
  // prev_message_id links) is fixed too.
  std::string file = *read_file(h->session_file("Tool Run"));
  SessionHistory history = stored(*h, "Tool Run");
  ASSERT_EQ(history.size(), 7u);
  const std::string system = json::quoted(history[0].payload.find("content")->as_string());
  // normalize_ids rewrites generated ids to msg-N and req-N so the text is stable.
  EXPECT_EQ(testing::normalize_ids(file),
            "[\n"
            "  {\n"
            "    \"message_id\": \"msg-N\",\n"
            "    \"payload\": {\n"
            "      \"content\": " + system + ",\n"
            "      \"role\": \"system\"\n"
            "    },\n"
            "    \"sender\": \"system\"\n"
            "  },\n"
            "  {\n"
            "    \"message_id\": \"msg-N\",\n"
            "    \"payload\": {\n"
            "      \"content\": \"go\",\n"
            "      \"request_id\": \"req-N\",\n"
            "      \"role\": \"user\"\n"
            "    },\n"
            "    \"prev_message_id\": \"msg-N\",\n"
            "    \"sender\": \"user\"\n"
            "  },\n"
            "  {\n"
            "    \"message_id\": \"msg-N\",\n"
            "    \"payload\": {\n"
            "      \"content\": \"Let me check.\",\n"
            "      \"role\": \"assistant\",\n"
            "      \"tool_calls\": [\n"
            "        {\n"
            "          \"function\": {\n"
            "            \"arguments\": \"{\\\"x\\\":1}\",\n"
            "            \"name\": \"echo\"\n"
            "          },\n"
            "          \"id\": \"c1\"\n"
            "        },\n"
            "        {\n"
            "          \"function\": {\n"
            "            \"arguments\": {\n"
            "              \"y\": [\n"
            "                true\n"
            "              ]\n"
            "            },\n"
            "            \"name\": \"alpha\"\n"
            "          },\n"
            "          \"id\": \"c2\"\n"
            "        },\n"
            "        {\n"
            "          \"function\": {\n"
            "            \"arguments\": \"{}\",\n"
            "            \"name\": \"nope\"\n"
            "          },\n"
            "          \"id\": \"c3\"\n"
            "        }\n"
            "      ]\n"
            "    },\n"
            "    \"prev_message_id\": \"msg-N\",\n"
            "    \"sender\": \"assistant\"\n"
            "  },\n"
            "  {\n"
            "    \"message_id\": \"msg-N\",\n"
            "    \"payload\": {\n"
            "      \"content\": \"echo: {\\\"x\\\":1}\",\n"
            "      \"role\": \"tool\",\n"
            "      \"tool_call_id\": \"c1\",\n"
            "      \"tool_name\": \"echo\"\n"
            "    },\n"
            "    \"prev_message_id\": \"msg-N\",\n"
            "    \"sender\": \"tool\"\n"
            "  },\n"
            "  {\n"
            "    \"message_id\": \"msg-N\",\n"
            "    \"payload\": {\n"
            "      \"content\": \"alpha: {\\\"y\\\":[true]}\",\n"
            "      \"role\": \"tool\",\n"
            "      \"tool_call_id\": \"c2\",\n"
            "      \"tool_name\": \"alpha\"\n"
            "    },\n"
            "    \"prev_message_id\": \"msg-N\",\n"
            "    \"sender\": \"tool\"\n"
            "  },\n"
            "  {\n"
            "    \"message_id\": \"msg-N\",\n"
            "    \"payload\": {\n"
            "      \"content\": \"Unknown tool: nope\",\n"
            "      \"role\": \"tool\",\n"
            "      \"tool_call_id\": \"c3\",\n"
            "      \"tool_name\": \"nope\"\n"
            "    },\n"
            "    \"prev_message_id\": \"msg-N\",\n"
            "    \"sender\": \"tool\"\n"
            "  },\n"
            "  {\n"
            "    \"message_id\": \"msg-N\",\n"
            "    \"payload\": {\n"
            "      \"content\": \"All done.\",\n"
            "      \"role\": \"assistant\"\n"
            "    },\n"
            "    \"prev_message_id\": \"msg-N\",\n"
            "    \"sender\": \"assistant\"\n"
            "  }\n"
            "]");
  // Links: each tool message points to the assistant message; the answer to the last tool message.
  EXPECT_EQ(history[1].prev_message_id, history[0].message_id);
  EXPECT_EQ(history[2].prev_message_id, history[1].message_id);
  // Every tool result links to the assistant message that made the calls, not to the result before
  // it.
  for (int i = 3; i <= 5; ++i) EXPECT_EQ(history[i].prev_message_id, history[2].message_id) << i;
  EXPECT_EQ(history[6].prev_message_id, history[5].message_id);
}

// A {"tool","args"} object in text is found bare, in a fenced json block, inside prose, or with
// its closing braces missing. After a text tool call the loop goes to Act rather than Observe.
TEST(DefaultAgentLoop, TextToolCalls) {
  const std::string cases[] = {
      R"({"tool": "echo", "args": {"x": 1}})",
      "I'll use a tool.\n```json\n{\"tool\": \"echo\", \"args\": {\"x\": 1}}\n```",
      R"(First {"tool": "echo", "args": {"x": 1}} and then the answer.)",
      R"({"tool": "echo", "args": {"x": 1)",
  };
  for (const std::string& content : cases) {
    auto h = harness();
    h->script->replies.push_back(text_reply(content));
    h->script->replies.push_back(text_reply("ok"));
    AgentRunResult result = h->agent->run("s", "go");
    EXPECT_EQ(result.content, "ok") << content;
    EXPECT_EQ(describe(result.steps), (Lines{"1|Understand|start|Starting run for session `s`",
                                             "2|Understand|iteration|Iteration 1 entered Understand",
                                             "3|Understand|tool_call|Calling tool `echo` with args {\"x\":1}",
                                             "4|Understand|tool_result|Tool `echo` returned echo: {\"x\":1}",
                                             "5|Understand|continue|Executed tool(s): echo. Advancing to Act",
                                             "6|Act|iteration|Iteration 2 entered Act",
                                             "7|Finalize|final|Agent produced a final response"}))
        << content;
    SessionHistory history = stored(*h, "s");
    // Five entries: system, user, the assistant's text, the tool result and "ok".
    ASSERT_EQ(history.size(), 5u);
    EXPECT_EQ(json::write_compact(history[3].payload),
              R"({"content":"echo: {\"x\":1}","role":"tool","tool_name":"echo"})");  // no call id
  }
}

// A provider error and a blank reply without tool calls are each retried. Each retry moves the
// loop to Recover and stores a "Recovering from error: ..." assistant note, and the blank reply is
// still stored as written.
TEST(DefaultAgentLoop, ErrorRetriedThenRecovered) {
  auto h = harness();
  h->script->replies.push_back(LlmError::provider("rate limited"));
  h->script->replies.push_back(text_reply("   \n"));  // blank and without tool calls: an error too
  h->script->replies.push_back(text_reply("Recovered."));
  AgentRunResult result = h->agent->run("s", "go");
  EXPECT_EQ(result.content, "Recovered.");
  EXPECT_EQ(describe(result.steps),
            (Lines{"1|Understand|start|Starting run for session `s`",
                   "2|Understand|iteration|Iteration 1 entered Understand",
                   "3|Understand|retry|Retrying after error: Provider error: rate limited",
                   "4|Recover|iteration|Iteration 2 entered Recover",
                   "5|Recover|retry|Retrying after error: Model returned an empty response with no tool calls.",
                   "6|Recover|iteration|Iteration 3 entered Recover",
                   "7|Finalize|final|Agent produced a final response"}));
  SessionHistory history = stored(*h, "s");
  Lines payloads;
  // Entries from index 2 on, after the system and user messages.
  for (size_t i = 2; i < history.size(); ++i) payloads.push_back(payload_text(history[i]));
  EXPECT_EQ(payloads, (Lines{R"({"content":"Recovering from error: Provider error: rate limited","role":"assistant"})",
                             R"({"content":"   \n","role":"assistant"})",
                             R"({"content":"Recovering from error: Model returned an empty response with no tool calls.","role":"assistant"})",
                             R"({"content":"Recovered.","role":"assistant"})"}));
  // The model saw the recovery note.
  EXPECT_EQ(h->script->calls[1].back().content, "Recovering from error: Provider error: rate limited");
}

// Ten iterations leave room, so it is the errors that end the turn. The config error and two
// "script exhausted" errors each log a retry step, and after the third a failed step carries "LLM
// error: " plus that error.
TEST(DefaultAgentLoop, ThirdErrorEndsTheTurn) {
  auto h = harness(10);
  h->script->replies.push_back(LlmError::config("no key"));
  AgentRunResult result = h->agent->run("s", "go");  // then the script is exhausted
  EXPECT_EQ(result.content, "LLM error: Provider error: script exhausted");
  EXPECT_EQ(describe(result.steps), (Lines{"1|Understand|start|Starting run for session `s`",
                                           "2|Understand|iteration|Iteration 1 entered Understand",
                                           "3|Understand|retry|Retrying after error: Config error: no key",
                                           "4|Recover|iteration|Iteration 2 entered Recover",
                                           "5|Recover|retry|Retrying after error: Provider error: script exhausted",
                                           "6|Recover|iteration|Iteration 3 entered Recover",
                                           "7|Recover|retry|Retrying after error: Provider error: script exhausted",
                                           "8|Recover|failed|LLM error: Provider error: script exhausted"}));
  SessionHistory history = stored(*h, "s");
  // System, user, two recovery notes, and the failure text stored as the assistant's answer.
  ASSERT_EQ(history.size(), 5u);
  EXPECT_EQ(payload_text(history[4]), R"({"content":"LLM error: Provider error: script exhausted","role":"assistant"})");
}

// With a limit of 1, the tool call runs in iteration 1. Iteration 2 is still announced before the
// stop step, and the model is called only once.
TEST(DefaultAgentLoop, IterationLimit) {
  auto h = harness(1);
  h->script->replies.push_back(tool_reply("", {R"({"id":"c1","function":{"name":"echo","arguments":"{}"}})"}));
  AgentRunResult result = h->agent->run("s", "go");
  EXPECT_EQ(result.content, "Max iterations reached.");
  EXPECT_EQ(describe(result.steps), (Lines{"1|Understand|start|Starting run for session `s`",
                                           "2|Understand|iteration|Iteration 1 entered Understand",
                                           "3|Understand|tool_call|Calling tool `echo` with args {}",
                                           "4|Understand|tool_result|Tool `echo` returned echo: {}",
                                           "5|Understand|continue|Executed tool(s): echo. Advancing to Observe",
                                           "6|Observe|iteration|Iteration 2 entered Observe",
                                           "7|Observe|stop|Max iterations reached."}));
  EXPECT_EQ(h->script->calls.size(), 1u);
}

// With a limit of 0, iteration 1 is announced and stopped at once, and the stop text is stored as
// the answer without any model call.
TEST(DefaultAgentLoop, ZeroIterations) {
  auto h = harness(0);
  AgentRunResult result = h->agent->run("s", "go");
  EXPECT_EQ(result.content, "Max iterations reached.");
  EXPECT_EQ(describe(result.steps), (Lines{"1|Understand|start|Starting run for session `s`",
                                           "2|Understand|iteration|Iteration 1 entered Understand",
                                           "3|Understand|stop|Max iterations reached."}));
  EXPECT_TRUE(h->script->calls.empty());
  SessionHistory history = stored(*h, "s");
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(payload_text(history[2]), R"({"content":"Max iterations reached.","role":"assistant"})");
}

TEST(DefaultAgentLoop, StepCallbackSeesEveryStepOnce) {
  auto h = harness();
  h->script->replies.push_back(text_reply("answer"));
  std::vector<ExecutionStep> seen;
  StepCallback callback =
      std::make_shared<const std::function<void(ExecutionStep)>>([&](ExecutionStep s) { seen.push_back(s); });
  AgentRunResult result = h->agent->run("s", "go", AgentRunOptions{}, callback);
  // The callback receives each step exactly once and in the same order as the result.
  EXPECT_EQ(seen, result.steps);
  // `run` gives the content alone.
  EXPECT_EQ(h->agent->agent_loop().run(*h->agent, "s", "again"), "LLM error: Provider error: script exhausted");
}

// "[1]" is valid JSON but not a list of session messages, so setup fails. The single error step
// wraps the text, the file is left as it was, and neither memory nor the model is called.
TEST(DefaultAgentLoop, PreparationErrorEndsAtOnce) {
  auto h = harness();
  ASSERT_TRUE(write_file_atomic(h->session_file("s"), "[1]").ok());
  AgentRunResult result = h->agent->run("s", "go");
  EXPECT_EQ(result.content, "Session state error: Failed to decode session messages.");
  EXPECT_EQ(describe(result.steps),
            (Lines{"1|Understand|error|Failed to initialize session: Session state error: Failed to decode session messages."}));
  EXPECT_EQ(*read_file(h->session_file("s")), "[1]");
  EXPECT_TRUE(h->probe->calls.empty());
  EXPECT_TRUE(h->script->calls.empty());
}

// Every end of a turn says how it ended, and the judgement of the run is the one its text and
// steps alone have always given.
TEST(DefaultAgentLoop, EveryEndSaysHowTheRunEnded) {
  // failed is what run_failed must report, both with the loop's own outcome and after that outcome
  // is cleared. The "third error" case queues no replies, so every call hits the exhausted script.
  // The quoting case shows that an Answered run can still read as failed.
  struct Case {
    const char* name;
    uint64_t max_iterations;
    std::vector<LlmResult<LlmResponse>> replies;
    bool broken_session;
    RunOutcome outcome;
    bool failed;
  } cases[] = {
      {"answer", 5, {text_reply("done")}, false, RunOutcome::Answered, false},
      {"answer quoting a failure", 5, {text_reply(" LLM error: as written")}, false, RunOutcome::Answered, true},
      {"third error", 5, {}, false, RunOutcome::Failed, true},
      {"iteration limit", 0, {}, false, RunOutcome::Failed, true},
      {"broken session", 5, {text_reply("never")}, true, RunOutcome::Failed, true},
  };
  for (Case& c : cases) {
    auto h = harness(c.max_iterations);
    for (auto& reply : c.replies) h->script->replies.push_back(std::move(reply));
    if (c.broken_session) {
      ASSERT_TRUE(write_file_atomic(h->session_file("s"), "[1]").ok());
    }
    AgentRunResult result = h->agent->run("s", "go");
    EXPECT_EQ(result.outcome, c.outcome) << c.name;
    EXPECT_EQ(run_failed(result), c.failed) << c.name;
    // Clearing the outcome makes run_failed decide from the content and steps alone, and it must
    // give the same result.
    result.outcome = RunOutcome::Unknown;
    EXPECT_EQ(run_failed(result), c.failed) << c.name << " (read from the text)";
  }
}

TEST(DefaultAgentLoop, MemoryFailureChangesNothing) {
  auto h = harness();
  // Recording fails, yet the answer, the probe call order and the stored history are unchanged.
  h->probe->fail_record = true;
  h->script->replies.push_back(text_reply("answer"));
  AgentRunResult result = h->agent->run("s", "go");
  EXPECT_EQ(result.content, "answer");
  EXPECT_EQ(h->probe->calls, (Lines{"recall:s:go", "record:s:go:answer", "consolidate:s", "flush:s"}));
  EXPECT_EQ(stored(*h, "s").size(), 3u);
}

TEST(DefaultAgentLoop, FailedSessionSavesKeepTheAnswer) {
  AgentHarness::Options options;
  // Puts a folder where the session file is, so every later session save fails (the session's lock
  // file stays: a turn that lost its lock would fail instead).
  options.tools["block"] = std::make_shared<testing::FunctionTool>(
      "block", "blocks the session file", [](const json::Value&, const ToolContext& context) {
        // The file is removed and a directory is made in its place, so writing the session file
        // fails from then on.
        std::filesystem::remove(context.sessions_dir / "s.json");
        return std::string(create_dir_all(context.sessions_dir / "s.json").ok() ? "blocked" : "failed");
      });
  AgentHarness h(std::move(options));
  h.script->replies.push_back(tool_reply("", {R"({"id":"b","function":{"name":"block","arguments":"{}"}})"}));
  h.script->replies.push_back(text_reply("answer"));
  // The turn still returns the model's answer and ends on a final step, though its session can no
  // longer be written.
  AgentRunResult result = h.agent->run("s", "go");
  EXPECT_EQ(result.content, "answer");
  EXPECT_EQ(result.steps.back().kind, "final");
  EXPECT_TRUE(std::filesystem::is_directory(h.agent->workspace().sessions_dir / "s.json"));
  // Memory is still flushed after each failed save.
  EXPECT_EQ(h.probe->calls, (Lines{"recall:s:go", "flush:s", "record:s:go:answer", "consolidate:s", "flush:s"}));
}

TEST(DefaultAgentLoop, DeepToolCallStillLeavesALoadableSession) {
  auto h = harness(1);
  // Two objects around the arguments: 2 + 121 = 123 levels still fit below the four levels of the
  // session file (127 in all); one more would make a file that no longer loads.
  std::string deep = R"({"id":"d","function":{"name":"echo","arguments":)" + std::string(121, '[') +
                     std::string(121, ']') + "}}";
  std::string too_deep = R"({"id":"e","function":{"name":"echo","arguments":)" + std::string(122, '[') +
                         std::string(122, ']') + "}}";
  // The too-deep call comes first and is dropped, so only call "d" is stored. The history holds
  // system, user, the assistant message with one call, its tool result, and the iteration stop
  // text.
  h->script->replies.push_back(tool_reply("", {too_deep, deep}));
  AgentRunResult result = h->agent->run("s", "go");
  EXPECT_EQ(result.content, "Max iterations reached.");
  SessionHistory history = stored(*h, "s");  // the file loads
  ASSERT_EQ(history.size(), 5u);
  ASSERT_EQ(history[2].payload.find("tool_calls")->size(), 1u);
  EXPECT_EQ(history[2].payload.find("tool_calls")->as_array()[0].find("id")->as_string(), "d");
}

// The "context" tool reports the workspace directory name, whether an extension is present and the
// workflow task's node id. Two reply rounds are queued, one for each run.
TEST(DefaultAgentLoop, ToolsSeeTheRunOptionsAndExtension) {
  AgentHarness::Options options;
  // Reports what a tool sees of its run.
  options.tools["context"] = std::make_shared<testing::FunctionTool>(
      "context", "describes the run", [](const json::Value&, const ToolContext& context) {
        return "dir=" + context.workspace_dir.filename().string() +
               " extension=" + (context.extension ? "yes" : "no") +
               " task=" + (context.workflow_task ? context.workflow_task->node_id : "none");
      });
  AgentHarness h(std::move(options));
  const std::string call = R"({"id":"x","function":{"name":"context","arguments":"{}"}})";
  for (int i = 0; i < 2; ++i) {
    h.script->replies.push_back(tool_reply("", {call}));
    h.script->replies.push_back(text_reply("ok"));
  }
  AgentRunOptions run_options;
  run_options.workspace_dir = h.dir.path() / "wf" / "node-task";
  run_options.workflow_task = TaskRunRequest{"wf", "wf-1", "node", 1};
  // A workspace_dir in the options replaces the default tasks_dir/session directory. The given one
  // is created and the default is not.
  AgentRunResult result = h.agent->run("s", "go", run_options);
  // steps[3] is the tool_result step, numbered 4.
  EXPECT_EQ(result.steps[3].detail, "Tool `context` returned dir=node-task extension=no task=node");
  EXPECT_TRUE(std::filesystem::is_directory(h.dir.path() / "wf" / "node-task"));
  EXPECT_FALSE(std::filesystem::exists(h.agent->workspace().tasks_dir / "s"));

  // With no options the directory falls back to the session id "s". The extension can be any
  // shared object, and the step callback is null.
  result = h.agent->agent_loop().run_with_extension(*h.agent, "s", "go", nullptr, std::make_shared<int>(1));
  EXPECT_EQ(result.steps[3].detail, "Tool `context` returned dir=s extension=yes task=none");
}

// Every event goes to one target. Log iterations count from 0 while step numbers start at 1, and
// the first retry logs retries=0.
TEST(DefaultAgentLoop, LogEvents) {
  LogCapture& capture = LogCapture::instance();
  auto h = harness();
  h->script->replies.push_back(tool_reply("", {R"({"id":"c1","function":{"name":"echo","arguments":"{}"}})",
                                               R"({"id":"c2","function":{"name":"echo","arguments":"{}"}})"}));
  h->script->replies.push_back(LlmError::provider("boom"));
  h->script->replies.push_back(text_reply(R"({"tool":"alpha"})"));
  h->script->replies.push_back(text_reply("done"));
  // Drains anything captured earlier, so only this run's events are compared.
  capture.take();
  h->agent->run("s", "go");
  Lines events;
  for (const LogCapture::Captured& e : capture.take()) {
    EXPECT_EQ(e.target, "tovi_next::agent::agent_loop");
    events.push_back(std::string(log_level_name(e.level)) + "|" + e.message + "|" + e.fields);
  }
  EXPECT_EQ(events, (Lines{"INFO|Starting agent execution loop|session_id=s",
                           "INFO|Agent loop step|phase=Understand iteration=0",
                           "INFO|Continuing agent loop|next_phase=Observe tool_calls=2",
                           "INFO|Agent loop step|phase=Observe iteration=1",
                           "WARN|Retrying agent loop|reason=Provider error: boom next_phase=Recover retries=0",
                           "INFO|Agent loop step|phase=Recover iteration=2",
                           "INFO|Continuing agent loop|next_phase=Act tool_calls=0",
                           "INFO|Agent loop step|phase=Act iteration=3",
                           "INFO|Agent loop finalized successfully|"}));

  // A zero-iteration run logs the start and the first step, then a WARN with the stop reason
  // instead of a success line.
  auto stop = harness(0);
  capture.take();
  stop->agent->run("s", "go");
  events.clear();
  for (const LogCapture::Captured& e : capture.take()) {
    events.push_back(std::string(log_level_name(e.level)) + "|" + e.message + "|" + e.fields);
  }
  EXPECT_EQ(events, (Lines{"INFO|Starting agent execution loop|session_id=s",
                           "INFO|Agent loop step|phase=Understand iteration=0",
                           "WARN|Stopping agent loop prematurely|reason=Max iterations reached."}));
}

}  // namespace
}  // namespace tovi::core
