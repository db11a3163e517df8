// The host-backed model provider: the JSON texts sent to the host and the reading of its reply.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bindings/callback_llm.h"

namespace tovi::bindings {
namespace {

using core::LlmMessage;
using core::LlmResponse;
using core::Role;

// A model handler that records what it is sent and answers one fixed text (or fails).
class FakeModel final : public ToviLlmHandler {
 public:
  // Records the model name, the messages JSON and the tools JSON as one three-element entry. Tests
  // read these positionally: `[1]` is the messages text.
  Result<std::string> complete(std::string_view model, std::string_view messages_json,
                               std::string_view tools_json) override {
    sent.push_back({std::string(model), std::string(messages_json), std::string(tools_json)});
    if (failure) return fail(*failure);
    return reply;
  }
  std::vector<std::vector<std::string>> sent;
  std::string reply = "ok";
  // When set, `complete` fails with this text instead of answering `reply`.
  std::optional<std::string> failure;
};

TEST(CallbackLlm, WritesMessagesAndToolsAsCompactJson) {
  // Empty lists are still written as the JSON array `[]`, never as an empty string.
  EXPECT_EQ(write_llm_messages_json({}), "[]");
  EXPECT_EQ(write_llm_tools_json({}), "[]");
  // The contents cover the cases the writer must escape or keep: a quote, a newline, the control
  // byte 0x01, a two-byte UTF-8 sequence, and a slash.
  std::vector<LlmMessage> messages{{Role::System, "Be \"brief\"", std::nullopt},
                                   {Role::User, "line\nbreak\x01 caf\xC3\xA9 a/b", std::nullopt},
                                   {Role::Assistant, "", std::nullopt},
                                   {Role::Tool, "42", "call-1"}};
  EXPECT_EQ(write_llm_messages_json(messages),
            R"([{"role":"System","content":"Be \"brief\""},)"
            R"({"role":"User","content":"line\nbreak\u0001 caf)"
            "\xC3\xA9"
            R"( a/b"},{"role":"Assistant","content":""},)"
            R"({"role":"Tool","content":"42","tool_call_id":"call-1"}])");
  // A tool without a description gets an explicit `null` rather than losing the key.
  EXPECT_EQ(write_llm_tools_json({{"read_file", "Read file content."}, {"mine", std::nullopt}}),
            R"([{"name":"read_file","description":"Read file content."},{"name":"mine","description":null}])");
}

// Calls one after another send what a fresh writer writes, however the conversation changed: grown,
// unchanged, an earlier message edited, shortened, emptied, started over.
TEST(CallbackLlm, ConsecutiveCallsSendTheWholeConversationsText) {
  const LlmMessage system{Role::System, "Be \"brief\"", std::nullopt};
  const LlmMessage user{Role::User, "q\n\x01", std::nullopt};
  const LlmMessage answer{Role::Assistant, "a", std::nullopt};
  const LlmMessage tool{Role::Tool, "42", "call-1"};
  // After the first call, each conversation differs from the one before: grown, the same,
  // extended, an earlier message edited, a tool call id changed or dropped, cut back, emptied,
  // restarted, and grown again.
  const std::vector<std::vector<LlmMessage>> calls = {
      {system, user},
      {system, user, answer, tool},
      {system, user, answer, tool},
      {system, user, answer, tool, user},
      {system, user, {Role::Assistant, "b", std::nullopt}, tool, user},
      {system, user, answer, {Role::Tool, "42", "call-2"}, user},
      {system, user, answer, {Role::Tool, "42", std::nullopt}, user, answer},
      {system, user},
      {},
      {user},
      {system, user, answer},
  };
  auto model = std::make_shared<FakeModel>();
  CallbackLlm llm("m", model);
  for (size_t i = 0; i < calls.size(); ++i) {
    ASSERT_TRUE(llm.complete_with_tools(calls[i], {}).ok());
    ASSERT_EQ(model->sent.size(), i + 1);
    // Each call must send exactly what the writer produces for that call's messages alone,
    // whatever was sent before.
    EXPECT_EQ(model->sent[i][1], write_llm_messages_json(calls[i])) << "call " << i;
  }
}

TEST(CallbackLlm, CallsTheHostWithTheModelTextAndAnEmptyToolListForComplete) {
  auto model = std::make_shared<FakeModel>();
  // An empty model name is passed to the host as an empty string. `name()` is "python" whatever
  // the model is.
  CallbackLlm llm("", model);
  ASSERT_TRUE(llm.complete({{Role::User, "hi", std::nullopt}}).ok());
  ASSERT_EQ(model->sent.size(), 1u);
  EXPECT_EQ(model->sent[0], (std::vector<std::string>{"", R"([{"role":"User","content":"hi"}])", "[]"}));
  EXPECT_EQ(llm.name(), "python");
  EXPECT_TRUE(llm.models().empty());
  auto stream = llm.stream({});
  ASSERT_TRUE(stream.ok());
  EXPECT_FALSE(stream.value()->next().has_value());
  // Streaming yields no chunks, and its size hint reports exactly zero as both the lower and the
  // upper bound.
  EXPECT_EQ(stream.value()->size_hint(), (std::pair<uint64_t, std::optional<uint64_t>>{0, 0}));
}

TEST(CallbackLlm, AHostFailureIsAProviderError) {
  auto model = std::make_shared<FakeModel>();
  model->failure = "Callback interface failure: model down";
  CallbackLlm llm("m", model);
  core::LlmResult<LlmResponse> got = llm.complete_with_tools({}, {});
  ASSERT_FALSE(got.ok());
  // The host's text is wrapped as a provider error, and `display()` adds the "Provider error: "
  // prefix.
  EXPECT_EQ(got.error().display(), "Provider error: Callback interface failure: model down");
}

struct ReplyCase {
  std::string reply;
  std::string content;
  std::vector<std::string> tool_calls;
  // `read_llm_reply` is given "m" as its fallback model. A case expecting "m" therefore shows that
  // the model field in the reply was not used.
  std::string model;  // "m" is the provider's own
  // Replies read leniently, as well as plain text, get "stop". A strict record gets only the
  // finish reason it carries itself, or none.
  std::optional<std::string> finish_reason;
  bool usage = false;
};

// A reply that parses as a complete record keeps all of its fields. Any other object keeps only a
// few of them. Anything else, including an object followed by trailing text, is treated as plain
// text.
TEST(CallbackLlm, ReadsRepliesStrictlyThenLeniently) {
  const std::vector<ReplyCase> cases = {
      // Plain text, blank and empty replies are the answer exactly as they came.
      {"Hello", "Hello", {}, "m", "stop"},
      {"  \n", "  \n", {}, "m", "stop"},
      {"", "", {}, "m", "stop"},
      {R"({"content":"a","tool_calls":[],"model":"x"} trailing)",
       R"({"content":"a","tool_calls":[],"model":"x"} trailing)", {}, "m", "stop"},
      // A whole response record is taken unchanged.
      {R"({"content":"hi","tool_calls":[],"model":"gpt"})", "hi", {}, "gpt", std::nullopt},
      {R"( {"content":"hi","tool_calls":["{\"id\":\"1\"}"],"model":"gpt","usage":{"prompt_tokens":1},)"
       R"("finish_reason":"length","extra":[1,2],"extra":3} )",
       "hi", {R"({"id":"1"})"}, "gpt", "length", true},
      {R"(["hi",[1,2,3],[],"gpt",null])", "hi", {}, "gpt", std::nullopt, true},
      // Anything short of a record is read leniently.
      {R"({"content":"only"})", "only", {}, "m", "stop"},
      {R"({"content":null,"tool_calls":[],"model":"x"})", "", {}, "m", "stop"},
      {R"({"content":"a","tool_calls":[],"model":"x","usage":{"total_tokens":-1}})", "a", {}, "m", "stop"},
      {R"({"content":"a","content":"b","tool_calls":[],"model":"x"})", "b", {}, "m", "stop"},
      {R"({"content":"c","model":"x","tool_calls":[{"id":"1","function":{"name":"f","arguments":"{}"}},"s"]})", "c",
       {R"({"function":{"arguments":"{}","name":"f"},"id":"1"})", R"("s")"}, "m", "stop"},
      {"42", "", {}, "m", "stop"},
      {R"("text")", "", {}, "m", "stop"},
      {"[1,2]", "", {}, "m", "stop"},
  };
  for (const ReplyCase& c : cases) {
    // The strict reading accepts two forms. One is an object with `content`, `tool_calls` and
    // `model`, where unknown and duplicate extra keys are ignored. The other is a five-element
    // array of content, usage, tool calls, model and finish reason.
    LlmResponse got = read_llm_reply(c.reply, "m");
    EXPECT_EQ(got.content, c.content) << c.reply;
    EXPECT_EQ(got.tool_calls, c.tool_calls) << c.reply;
    EXPECT_EQ(got.model, c.model) << c.reply;
    EXPECT_EQ(got.finish_reason, c.finish_reason) << c.reply;
    EXPECT_EQ(got.usage.has_value(), c.usage) << c.reply;
  }
  // In the array form, the usage array holds prompt, completion and total counts in that order. A
  // `null` leaves that count empty, so `[1,null,3]` gives 1, none and 3.
  LlmResponse usage = read_llm_reply(R"(["x",[1,null,3],[],"g","stop"])", "m");
  ASSERT_TRUE(usage.usage.has_value());
  EXPECT_EQ(usage.usage->prompt_tokens, 1u);
  EXPECT_FALSE(usage.usage->completion_tokens.has_value());
  EXPECT_EQ(usage.usage->total_tokens, 3u);
}

}  // namespace
}  // namespace tovi::bindings
