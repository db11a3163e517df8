/*
 * Tests CallbackAgentLoop, which hands each turn to a host handler as one compact JSON request and
 * turns the handler's reply string into the run's content, steps, outcome and stored session.
 * RecordingHandler plays the host: it returns a fixed reply and keeps every request. harness_with
 * installs the loop on an AgentHarness that has echo tools. The tests then read the results back
 * from the run's result, from the step callback, from the session file reloaded after the run, and
 * from the memory probe's call list.
 */
#include "core/agent/callback_agent_loop.h"

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "base/atomic_write.h"
#include "core/agent/default_agent_loop.h"
#include "core/message/session_file.h"
#include "fake_tool.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tovi::core {
namespace {

using testing::AgentHarness;
using Lines = std::vector<std::string>;

// Answers every request with the same reply and keeps the requests.
class RecordingHandler final : public AgentLoopHandler {
 public:
  explicit RecordingHandler(std::string reply) : reply_(std::move(reply)) {}
  // Each call appends the request and returns the same reply, so a test can check exactly what the
  // loop sent and how many turns reached the host.
  std::string run(std::string request) override {
    requests.push_back(std::move(request));
    return reply_;
  }
  // Kept in call order: index 0 is the first turn's request.
  Lines requests;

 private:
  std::string reply_;
};

// Flattens each step to index|phase|kind|detail, so a whole step list compares as one vector of
// strings. The fields are joined without escaping.
Lines describe(const std::vector<ExecutionStep>& steps) {
  Lines out;
  for (const ExecutionStep& s : steps) out.push_back(std::to_string(s.index) + "|" + s.phase + "|" + s.kind + "|" + s.detail);
  return out;
}

// Payloads of the stored session, compact, ids normalised.
Lines stored_payloads(const AgentHarness& h, std::string_view session_id) {
  // A load failure is reported as a test failure, and an empty list is returned instead of
  // stopping the test.
  Result<SessionHistory> loaded = load_session_file(h.session_file(session_id));
  EXPECT_TRUE(loaded.ok()) << loaded.error();
  Lines out;
  if (loaded.ok()) {
    // Ids are rewritten by normalize_ids, so payloads compare against literals that hold req-N.
    for (const SessionMessage& m : *loaded) out.push_back(testing::normalize_ids(json::write_compact(m.payload)));
  }
  return out;
}

// The caller keeps its own shared_ptr to the handler so it can read the recorded requests after
// the loop takes ownership of a copy.
std::unique_ptr<AgentHarness> harness_with(std::shared_ptr<AgentLoopHandler> handler) {
  AgentHarness::Options options;
  options.tools = testing::echo_tools();
  auto h = std::make_unique<AgentHarness>(std::move(options));
  h->agent->set_agent_loop(std::make_unique<CallbackAgentLoop>(std::move(handler)));
  return h;
}

TEST(CallbackAgentLoop, RequestJson) {
  auto handler = std::make_shared<RecordingHandler>("fine");
  auto h = harness_with(handler);
  // The quotes in the user message check that the request escapes strings.
  AgentRunResult result = h->agent->run("Chat 1", "go \"now\"");
  EXPECT_EQ(result.content, "fine");
  ASSERT_EQ(handler->requests.size(), 1u);
  Result<SessionHistory> history = load_session_file(h->session_file("Chat 1"));
  ASSERT_TRUE(history.ok());
  // The system prompt is read back from the first stored message and quoted, so it can be spliced
  // into the expected JSON.
  const std::string system = json::quoted((*history)[0].payload.find("content")->as_string());
  const Workspace& ws = h->agent->workspace();
  // The request is compact JSON with fixed keys. The session "Chat 1" maps to the task directory
  // tasks_dir/"chat-1".
  EXPECT_EQ(testing::normalize_ids(handler->requests[0]),
            R"({"session_id":"Chat 1","user_message":"go \"now\"","agent_name":"Research Bot","model":"model-x",)"
            R"("max_iterations":5,"system_prompt":)" + system + R"(,"messages":[{"content":)" + system +
                R"(,"role":"system"},{"content":"go \"now\"","request_id":"req-N","role":"user"}],"tools":)" +
                json::write_compact(tools_catalog(h->agent->registry())) + R"(,"agent_dir":)" +
                json::quoted(ws.agent_dir.string()) + R"(,"workspace_dir":)" +
                json::quoted((ws.tasks_dir / "chat-1").string()) + R"(,"sessions_dir":)" +
                json::quoted(ws.sessions_dir.string()) + "}");

  // A second turn carries the stored history; the system prompt is the stored one.
  h->agent->run("Chat 1", "again");
  ASSERT_EQ(handler->requests.size(), 2u);
  Result<json::Value> second = json::parse(handler->requests[1]);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->find("system_prompt")->as_string(), (*history)[0].payload.find("content")->as_string());
  // Four messages: the stored system message, the first user message, the stored "fine" answer,
  // and the new "again" message.
  EXPECT_EQ(second->find("messages")->size(), 4u);
  EXPECT_EQ(second->find("messages")->as_array()[3].find("content")->as_string(), "again");
}

TEST(CallbackAgentLoop, SystemPromptIsEmptyWithoutAStoredSystemMessage) {
  auto handler = std::make_shared<RecordingHandler>("fine");
  auto h = harness_with(handler);
  // The stored history holds only a user message, so there is no system content to fill
  // system_prompt.
  ASSERT_TRUE(write_file_atomic(h->session_file("s"), R"([{"role":"user","content":"old"}])").ok());
  h->agent->run("s", "new");
  Result<json::Value> request = json::parse(handler->requests[0]);
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->find("system_prompt")->as_string(), "");
}

TEST(CallbackAgentLoop, ReplyTable) {
  // The stored user payload every non-replaced case expects at index 1.
  const std::string user = R"({"content":"go","request_id":"req-N","role":"user"})";
  // Builds an assistant payload in the key order that write_compact gives.
  auto answer = [](std::string text) { return R"({"content":)" + json::quoted(text) + R"(,"role":"assistant"})"; };
  struct Case {
    std::string reply;
    std::string content;
    Lines steps;
    Lines after_user;     // stored payloads after the system and user messages
    bool replaced = false;  // the reply's messages replaced the whole history
  };
  // The assistant text of the replacing history keeps its spaces, while the returned content is
  // trimmed to "word".
  const std::string word = "  word  ";
  // A plain reply is the content as written, and any reply is trimmed first. A JSON object yields
  // its "content" or "output" string, trimmed. Two answer keys, a duplicate key, a null, a
  // malformed step or broken JSON all fall back to the whole text. A 1–3 element array gives
  // content, then [index, phase, kind, detail] steps. A blank reply or blank content becomes an
  // error step numbered after any given steps. A "messages" array replaces the history, and an
  // empty content falls back to the last assistant text. A bad message is reported with a 1-based
  // index.
  const Case cases[] = {
      {"Sure", "Sure", {}, {answer("Sure")}},
      {R"({"output":"  word  "})", "word", {}, {answer("word")}},
      {R"({"content":"answer","other":[1,2]})", "answer", {}, {answer("answer")}},
      {R"( {"content":null} )", R"({"content":null})", {}, {answer(R"({"content":null})")}},
      {R"({"content":"a","output":"b"})", R"({"content":"a","output":"b"})", {},
       {answer(R"({"content":"a","output":"b"})")}},
      {R"({"content":"a","content":"b"})", R"({"content":"a","content":"b"})", {},
       {answer(R"({"content":"a","content":"b"})")}},
      {R"({"content":"x","steps":[{"index":1,"phase":"P","kind":"k"}]})",
       R"({"content":"x","steps":[{"index":1,"phase":"P","kind":"k"}]})", {},
       {answer(R"({"content":"x","steps":[{"index":1,"phase":"P","kind":"k"}]})")}},
      {R"({"content":)", R"({"content":)", {}, {answer(R"({"content":)")}},
      {R"(["hi",[[3,"Plan","think","d"]],null])", "hi", {"3|Plan|think|d"}, {answer("hi")}},
      {R"(["hi"])", "hi", {}, {answer("hi")}},
      {R"(["hi",[],null,1])", R"(["hi",[],null,1])", {}, {answer(R"(["hi",[],null,1])")}},
      {" \n\t ", "Custom agent loop returned an empty response.",
       {"1|Act|error|Custom agent loop returned an empty response."},
       {answer("Custom agent loop returned an empty response.")}},
      {R"({"content":""})", "Custom loop returned an empty final response.",
       {"1|Finalize|error|Custom loop returned an empty final response."},
       {answer("Custom loop returned an empty final response.")}},
      {R"({"content":" ","steps":[{"index":7,"phase":"Think","kind":"note","detail":"d","x":0}]})",
       "Custom loop returned an empty final response.",
       {"7|Think|note|d", "2|Finalize|error|Custom loop returned an empty final response."},
       {answer("Custom loop returned an empty final response.")}},
      {R"({"content":"","messages":[{"role":"user","content":"u"},{"role":"assistant","content":"  word  "},{"role":"tool","content":"t"}]})",
       "word", {}, {R"({"content":"u","role":"user"})", answer(word), R"({"content":"t","role":"tool"})"}, true},
      {R"({"content":"x","messages":[]})", "x", {}, {}, true},
      {R"({"content":"x","messages":null})", "x", {}, {answer("x")}},
      {R"({"content":"x","messages":[5]})", "Invalid custom loop message payload at index 1",
       {"1|Finalize|error|Invalid custom loop message payload at index 1"},
       {answer("Invalid custom loop message payload at index 1")}},
  };
  // Each case uses a fresh harness, so no session or probe state carries over between cases.
  for (const Case& c : cases) {
    auto h = harness_with(std::make_shared<RecordingHandler>(c.reply));
    std::vector<ExecutionStep> seen;
    // Collects every step as the loop emits it, to compare with the steps returned at the end.
    StepCallback callback =
        std::make_shared<const std::function<void(ExecutionStep)>>([&](ExecutionStep s) { seen.push_back(s); });
    AgentRunResult result = h->agent->run("s", "go", AgentRunOptions{}, callback);
    EXPECT_EQ(result.content, c.content) << c.reply;
    EXPECT_EQ(describe(result.steps), c.steps) << c.reply;
    EXPECT_EQ(seen, result.steps) << c.reply;
    // The loop's own failures end the run Failed; whatever the host answered is left to be read.
    bool own_failure = !result.steps.empty() && result.steps.back().kind == "error";
    EXPECT_EQ(result.outcome, own_failure ? RunOutcome::Failed : RunOutcome::Unknown) << c.reply;
    Lines payloads = stored_payloads(*h, "s");
    // A replaced history holds only the handler's messages. Otherwise the system message comes at
    // 0 and the user message at 1.
    if (c.replaced) {
      EXPECT_EQ(payloads, c.after_user) << c.reply;
    } else {
      ASSERT_GE(payloads.size(), 2u) << c.reply;
      EXPECT_EQ(payloads[1], user);
      EXPECT_EQ(Lines(payloads.begin() + 2, payloads.end()), c.after_user) << c.reply;
    }
    EXPECT_EQ(h->probe->calls.size(), 4u) << c.reply;  // recall, record, consolidate, flush
    // Memory records the final content, error texts included.
    EXPECT_EQ(h->probe->calls[1], "record:s:go:" + c.content) << c.reply;
  }
}

// A plain file named "blocker" sits where a directory is needed, so workspace setup fails before
// the handler or memory is reached and no session file is written.
TEST(CallbackAgentLoop, PreparationErrorIsTheAnswer) {
  auto handler = std::make_shared<RecordingHandler>("never");
  auto h = harness_with(handler);
  ASSERT_TRUE(write_file_atomic(h->dir.path() / "blocker", "").ok());
  AgentRunOptions options;
  options.workspace_dir = h->dir.path() / "blocker" / "task";
  AgentRunResult result = h->agent->run("s", "go", options);
  // An rfind at position 0 checks that the content starts with "Workspace error: ".
  ASSERT_EQ(result.content.rfind("Workspace error: ", 0), 0u) << result.content;
  EXPECT_EQ(describe(result.steps), (Lines{"1|Understand|error|Failed to initialize session: " + result.content}));
  EXPECT_EQ(result.outcome, RunOutcome::Failed);
  EXPECT_TRUE(handler->requests.empty());
  EXPECT_FALSE(std::filesystem::exists(h->session_file("s")));
  EXPECT_TRUE(h->probe->calls.empty());
}

// The last assistant message whose content is a non-blank string wins, trimmed. Blank text,
// non-objects, non-string content and other roles are skipped, and the role match is
// case-sensitive. In the first list, " a " wins because "  " is blank and the rest are not
// assistant messages.
TEST(CallbackAgentLoop, LastAssistantContent) {
  auto messages = [](std::string_view text) { return std::optional<json::Array>(json::parse(text)->as_array()); };
  EXPECT_FALSE(last_assistant_content(std::nullopt));
  EXPECT_EQ(last_assistant_content(messages(R"([{"role":"assistant","content":" a "},{"role":"assistant","content":"  "},5,{"role":"user","content":"u"}])")),
            "a");
  EXPECT_FALSE(last_assistant_content(messages(R"([{"role":"assistant","content":7},{"role":"Assistant","content":"x"}])")));
}

// Installing a DefaultAgentLoop sends the next turn to the scripted model, so the handler's
// request count stays at 1.
TEST(CallbackAgentLoop, ClearingTheHandlerBringsBackTheBuiltInLoop) {
  auto handler = std::make_shared<RecordingHandler>("from host");
  auto h = harness_with(handler);
  EXPECT_EQ(h->agent->run("s", "go").content, "from host");
  h->agent->set_agent_loop(std::make_unique<DefaultAgentLoop>());
  h->script->replies.push_back(testing::text_reply("from model"));
  EXPECT_EQ(h->agent->run("s", "go").content, "from model");
  EXPECT_EQ(handler->requests.size(), 1u);
}

}  // namespace
}  // namespace tovi::core
