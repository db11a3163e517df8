/*
 * Checks how session messages are built and how they are read back from stored JSON. create takes
 * the sender from a string role, falls back to assistant, mints msg-<digits> ids and repairs
 * broken UTF-8. push_session_message links each new message to the one before it, and to_value
 * writes sorted keys. from_value reads wrapped records and bare legacy payloads, naming the latter
 * legacy-msg-<index>. decode_session_messages fails as a whole on any bad element,
 * decode_custom_loop_messages names the failing position counted from one, and
 * LlmMessage::from_payload accepts only lowercase role names.
 */
#include "core/message/session_message.h"

#include <gtest/gtest.h>

#include "core/message/llm_message.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tovi::core {
namespace {

// A bad literal is recorded as a non-fatal test failure, and a default-constructed value is
// returned so the test can carry on.
json::Value parse(std::string_view text) {
  Result<json::Value> v = json::parse(text);
  EXPECT_TRUE(v.ok()) << v.error();
  return v.ok() ? std::move(v).value() : json::Value();
}

// True for "msg-" followed by one or more characters that are all digits: "msg-42" passes, while
// "msg-" (size 4) and "msg-4a" fail.
bool is_message_id(const std::string& id) {
  return id.size() > 4 && id.rfind("msg-", 0) == 0 && id.find_first_not_of("0123456789", 4) == std::string::npos;
}

TEST(SessionMessage, CreateTakesTheSenderFromTheRole) {
  struct Case {
    const char* payload;
    const char* sender;
  };
  // Only a string role becomes the sender. A missing role, a numeric role or a non-object payload
  // all fall back to "assistant", and the payload itself is kept unchanged.
  const Case cases[] = {{R"({"role":"user","content":"hi"})", "user"},
                        {R"({"role":"critic"})", "critic"},
                        {R"({"content":"no role"})", "assistant"},
                        {R"({"role":3})", "assistant"},
                        {R"("just text")", "assistant"}};
  for (const Case& c : cases) {
    SessionMessage m = SessionMessage::create(parse(c.payload), std::nullopt);
    EXPECT_EQ(m.sender, c.sender) << c.payload;
    EXPECT_TRUE(is_message_id(m.message_id)) << m.message_id;
    EXPECT_EQ(m.payload, parse(c.payload));
  }
}

TEST(SessionMessage, CreateRepairsBrokenUtf8InTexts) {
  json::Value payload = json::Value::object();
  payload.set("role", "assistant");
  // 0xFF never occurs in valid UTF-8, so create replaces it with the three-byte encoding of U+FFFD
  // and leaves the rest of the text as it was.
  payload.set("content", std::string("ok \xff end"));
  SessionMessage m = SessionMessage::create(std::move(payload), std::nullopt);
  EXPECT_EQ(m.payload.find("content")->as_string(), "ok \xEF\xBF\xBD end");
}

TEST(SessionMessage, PushLinksToTheLastMessage) {
  SessionHistory history;
  push_session_message(history, parse(R"({"role":"system","content":"s"})"));
  push_session_message(history, parse(R"({"role":"user","content":"u"})"));
  ASSERT_EQ(history.size(), 2u);
  // The first pushed message has no previous id; the second points at the first.
  EXPECT_FALSE(history[0].prev_message_id);
  EXPECT_EQ(history[1].prev_message_id, history[0].message_id);
}

TEST(SessionMessage, StoredFormKeepsKeysSortedAndOmitsAbsentPrevious) {
  // Aggregate order here is message_id, sender, prev_message_id, payload.
  SessionMessage m{"msg-1", "user", std::nullopt, parse(R"({"role":"user","content":"hi"})")};
  EXPECT_EQ(json::write_compact(m.to_value()),
            R"({"message_id":"msg-1","payload":{"content":"hi","role":"user"},"sender":"user"})");
  m.prev_message_id = "msg-0";
  // Once set, prev_message_id is written between payload and sender, following alphabetical key
  // order.
  EXPECT_EQ(json::write_compact(m.to_value()),
            R"({"message_id":"msg-1","payload":{"content":"hi","role":"user"},"prev_message_id":"msg-0","sender":"user"})");
}

TEST(SessionMessage, FromValueReadsWrappedAndLegacyForms) {
  struct Case {
    const char* stored;
    uint64_t index;
    bool ok;
    const char* id;
    const char* sender;
    const char* prev;  // nullptr: absent
    const char* payload;
  };
  // A record with a payload key is a wrapper. A string id, sender and link are kept; otherwise the
  // id becomes legacy-msg-<index>, the sender comes from the payload role or defaults to
  // assistant, and a numeric id or null link is dropped. A record without payload is itself the
  // payload, needs a string role, and keeps wrapper-like keys inside it. Non-objects fail.
  const Case cases[] = {
      {R"({"message_id":"msg-5","sender":"user","prev_message_id":"msg-4","payload":{"role":"user"}})", 0, true,
       "msg-5", "user", "msg-4", R"({"role":"user"})"},
      {R"({"payload":{"role":"user","content":"x"}})", 2, true, "legacy-msg-2", "user", nullptr,
       R"({"content":"x","role":"user"})"},
      {R"({"payload":{"role":"assistant"},"sender":"tool"})", 0, true, "legacy-msg-0", "tool", nullptr,
       R"({"role":"assistant"})"},
      {R"({"payload":"text","message_id":7,"prev_message_id":null})", 1, true, "legacy-msg-1", "assistant", nullptr,
       R"("text")"},
      {R"({"role":"user","content":"bare","message_id":"msg-9","prev_message_id":"msg-8","sender":"x"})", 3, true,
       "legacy-msg-3", "user", nullptr,
       R"({"content":"bare","message_id":"msg-9","prev_message_id":"msg-8","role":"user","sender":"x"})"},
      {R"({})", 0, false, "", "", nullptr, ""},
      {R"({"role":5})", 0, false, "", "", nullptr, ""},
      {R"({"content":"no role"})", 0, false, "", "", nullptr, ""},
      {R"("text")", 0, false, "", "", nullptr, ""},
      {R"(12)", 0, false, "", "", nullptr, ""},
  };
  for (const Case& c : cases) {
    std::optional<SessionMessage> m = SessionMessage::from_value(parse(c.stored), c.index);
    ASSERT_EQ(m.has_value(), c.ok) << c.stored;
    if (!c.ok) continue;
    EXPECT_EQ(m->message_id, c.id) << c.stored;
    EXPECT_EQ(m->sender, c.sender) << c.stored;
    EXPECT_EQ(m->prev_message_id, c.prev ? std::optional<std::string>(c.prev) : std::nullopt) << c.stored;
    EXPECT_EQ(json::write_compact(m->payload), c.payload) << c.stored;
  }
}

TEST(SessionMessage, DecodeFailsOnAnyBadElement) {
  // {"payload":1} is still an acceptable wrapper, so the list decodes and the second entry is
  // named from its position.
  auto good = decode_session_messages(parse(R"([{"role":"user"},{"payload":1}])").as_array());
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)[1].message_id, "legacy-msg-1");
  // One bare number makes the whole list fail, even though the first element is fine.
  EXPECT_FALSE(decode_session_messages(parse(R"([{"role":"user"},3])").as_array()));
  // An empty array decodes to an empty history, not to a failure.
  EXPECT_TRUE(decode_session_messages(json::Array{})->empty());
}

TEST(SessionMessage, CustomLoopDecodeNamesThePositionFromOne) {
  // Positions in the error count from one, so the first element is index 1 and the third is index
  // 3, while the legacy ids of good elements still count from zero.
  Result<SessionHistory> bad = decode_custom_loop_messages(parse(R"([5])").as_array());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Invalid custom loop message payload at index 1");
  bad = decode_custom_loop_messages(parse(R"([{"role":"user"},{"role":"assistant"},{}])").as_array());
  EXPECT_EQ(bad.error(), "Invalid custom loop message payload at index 3");
  Result<SessionHistory> ok = decode_custom_loop_messages(parse(R"([{"role":"user"},{"role":"assistant"}])").as_array());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)[1].message_id, "legacy-msg-1");
}

TEST(LlmMessage, FromPayload) {
  struct Case {
    const char* payload;
    bool ok;
    Role role;
    const char* content;
    const char* tool_call_id;
  };
  // Only the four lowercase role names are accepted and extra fields are ignored. A null or
  // non-string content reads as empty, and a non-string tool_call_id reads as absent.
  const Case cases[] = {
      {R"({"role":"system","content":"s"})", true, Role::System, "s", nullptr},
      {R"({"role":"user","content":"u","request_id":"req-1"})", true, Role::User, "u", nullptr},
      {R"({"role":"assistant","content":null,"tool_calls":[1]})", true, Role::Assistant, "", nullptr},
      {R"({"role":"tool","content":"out","tool_call_id":"c1","tool_name":"exec"})", true, Role::Tool, "out", "c1"},
      {R"({"role":"tool","content":["part"],"tool_call_id":5})", true, Role::Tool, "", nullptr},
      {R"({"role":"System","content":"s"})", false, Role::System, "", nullptr},
      {R"({"role":"critic"})", false, Role::System, "", nullptr},
      {R"({"content":"x"})", false, Role::System, "", nullptr},
      {R"("text")", false, Role::System, "", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<LlmMessage> m = LlmMessage::from_payload(parse(c.payload));
    ASSERT_EQ(m.has_value(), c.ok) << c.payload;
    if (!c.ok) continue;
    EXPECT_EQ(m->role, c.role) << c.payload;
    EXPECT_EQ(m->content, c.content) << c.payload;
    EXPECT_EQ(m->tool_call_id, c.tool_call_id ? std::optional<std::string>(c.tool_call_id) : std::nullopt);
  }
  // role_name gives the capitalised form, which from_payload itself refuses, as the "System" case
  // shows.
  EXPECT_EQ(role_name(Role::Assistant), "Assistant");
}

}  // namespace
}  // namespace tovi::core
