/*
 * Checks how a session history becomes a file and comes back. encode_session_file must equal the
 * pretty writer's output over each message's to_value. write_session_file followed by
 * load_session_file must round-trip. Loading any text must agree with parsing it and calling
 * decode_session_messages. Legacy records without the wrapper get generated ids, and each way a
 * load can fail is pinned to the start of its error text. The tests that use files write into
 * their own TempDir and reuse one path, so each case overwrites the file left by the one before.
 */
#include "core/message/session_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/atomic_write.h"
#include "json/reader.h"
#include "json/writer.h"
#include "test_support/temp_dir.h"

namespace tovi::core {
namespace {

// Used only on literal texts written as valid JSON, so the parse result is dereferenced directly.
json::Value parse(std::string_view text) { return *json::parse(text); }

// The file is the pretty form of the stored values, whatever the payloads hold.
TEST(SessionFile, EncodingIsThePrettyFormOfTheStoredValues) {
  // The four messages cover escaped quotes and a control character, mixed array values with nested
  // empty containers and unsorted keys, a bare string payload, and an empty sender with a
  // default-constructed payload.
  SessionHistory history{
      SessionMessage{"msg-1", "user", std::nullopt, parse(R"({"role":"user","content":"q \"x\" \u0001"})")},
      SessionMessage{"msg-2", "assistant", "msg-1", parse(R"({"b":[1,-2,0.5,null,true,{}],"a":{"z":[]}})")},
      SessionMessage{"msg-3", "tool", "msg-2", parse(R"("a bare string")")},
      SessionMessage{"msg-4", "", std::nullopt, json::Value()},
  };
  json::Array stored;
  // Builds the expected text without encode_session_file: one to_value per message, in history
  // order, wrapped in a single array.
  for (const SessionMessage& message : history) stored.push_back(message.to_value());
  EXPECT_EQ(encode_session_file(history), json::write_pretty(json::Value(std::move(stored))));
}

TEST(SessionFile, EncodesThePrettyArray) {
  // An empty history encodes as an empty array with no line break inside.
  EXPECT_EQ(encode_session_file({}), "[]");
  SessionHistory history{
      SessionMessage{"msg-1", "system", std::nullopt, parse(R"({"role":"system","content":"a\nb"})")},
      SessionMessage{"msg-2", "assistant", "msg-1",
                     parse(R"({"role":"assistant","content":"","tool_calls":[{"id":"c1"}],"extra":{}})")},
  };
  // Keys are sorted at every depth (content before role; message_id, payload, prev_message_id,
  // sender), indentation grows by two spaces per level, msg-1 has no prev_message_id line because
  // it is absent, and the text ends at the closing bracket with no final newline.
  EXPECT_EQ(encode_session_file(history),
            "[\n"
            "  {\n"
            "    \"message_id\": \"msg-1\",\n"
            "    \"payload\": {\n"
            "      \"content\": \"a\\nb\",\n"
            "      \"role\": \"system\"\n"
            "    },\n"
            "    \"sender\": \"system\"\n"
            "  },\n"
            "  {\n"
            "    \"message_id\": \"msg-2\",\n"
            "    \"payload\": {\n"
            "      \"content\": \"\",\n"
            "      \"extra\": {},\n"
            "      \"role\": \"assistant\",\n"
            "      \"tool_calls\": [\n"
            "        {\n"
            "          \"id\": \"c1\"\n"
            "        }\n"
            "      ]\n"
            "    },\n"
            "    \"prev_message_id\": \"msg-1\",\n"
            "    \"sender\": \"assistant\"\n"
            "  }\n"
            "]");
}

TEST(SessionFile, WritesAndLoadsBack) {
  TempDir dir;
  // The sessions folder does not exist yet; the write is expected to create it.
  std::filesystem::path path = dir.path() / "sessions" / "chat-1.json";  // folder made on write
  SessionHistory history;
  // push_session_message generates the ids and the link, so comparing the loaded history with this
  // one checks that generated ids, links and non-ASCII text all survive the round trip.
  push_session_message(history, parse(R"({"role":"user","content":"héllo \"x\""})"));
  push_session_message(history, parse(R"({"role":"assistant","content":"hi"})"));
  ASSERT_TRUE(write_session_file(path, history).ok());
  Result<SessionHistory> loaded = load_session_file(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, history);
  // A missing file is not an error: it loads as an empty history.
  EXPECT_TRUE(load_session_file(dir.path() / "missing.json")->empty());
}

TEST(SessionFile, LegacyRecordsAreRewrittenWrapped) {
  TempDir dir;
  std::filesystem::path path = dir.path() / "s.json";
  // The first record is a bare payload and the second a wrapper holding only a payload; both get
  // legacy-msg-<position> ids counted from zero, take their sender from the payload role and get
  // no prev_message_id.
  ASSERT_TRUE(write_file_atomic(path, R"([{"role":"user","content":"old"},{"payload":{"role":"assistant"}}])").ok());
  Result<SessionHistory> loaded = load_session_file(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(encode_session_file(*loaded),
            "[\n"
            "  {\n"
            "    \"message_id\": \"legacy-msg-0\",\n"
            "    \"payload\": {\n"
            "      \"content\": \"old\",\n"
            "      \"role\": \"user\"\n"
            "    },\n"
            "    \"sender\": \"user\"\n"
            "  },\n"
            "  {\n"
            "    \"message_id\": \"legacy-msg-1\",\n"
            "    \"payload\": {\n"
            "      \"role\": \"assistant\"\n"
            "    },\n"
            "    \"sender\": \"assistant\"\n"
            "  }\n"
            "]");
}

// Files in the written form are read straight into the history; every other text the general
// way. Either way the result is what reading the text as a value and decoding it gives.
TEST(SessionFile, WrittenFormAndOtherFormsReadAlike) {
  // Compact text with keys in the writer's order; the second message has a non-object payload and
  // a link to the first.
  const std::string written = R"([{"message_id":"m1","payload":{"role":"user","content":"q"},"sender":"user"},)"
                              R"({"message_id":"m2","payload":[1,{"a":null}],"prev_message_id":"m1","sender":"x"}])";
  // The texts mix the written form, its pretty re-encoding, reordered keys, an extra key,
  // duplicate keys, missing or mistyped fields, a null link, a bare legacy record, a trailing
  // comma, trailing text, a non-array top level and a non-object element.
  const std::vector<std::string> texts = {
      "[]",
      written,
      encode_session_file(*decode_session_messages(parse(written).as_array())),
      R"([{"sender":"s","payload":{"role":"tool"},"message_id":"m"}])",
      R"([{"message_id":"m","payload":{},"sender":"s","extra":1}])",
      R"([{"message_id":"a","message_id":"b","payload":{},"sender":"s"}])",
      R"([{"message_id":"m","payload":{"role":"user"},"payload":{"role":"tool"},"sender":"s"}])",
      R"([{"message_id":"m","payload":{"role":"user"}}])",
      R"([{"payload":{"role":"user"},"sender":"s"}])",
      R"([{"message_id":"m","payload":{"role":"user"},"sender":5}])",
      R"([{"message_id":"m","payload":{},"sender":"s","prev_message_id":null}])",
      R"([{"message_id":7,"payload":{},"sender":"s"}])",
      R"([{"role":"user","content":"hi"}])",
      R"([{"message_id":"m","payload":{},"sender":"s"},])",
      R"([{"message_id":"m","payload":{},"sender":"s"}] x)",
      R"({"message_id":"m"})",
      R"([1])",
  };
  TempDir dir;
  const std::filesystem::path path = dir.path() / "s.json";
  for (const std::string& text : texts) {
    ASSERT_TRUE(write_file_atomic(path, text).ok());
    Result<SessionHistory> loaded = load_session_file(path);
    Result<json::Value> value = json::parse(text);
    std::optional<SessionHistory> expected;
    // A text should load only when it parses as a JSON array and decode_session_messages accepts
    // that array; otherwise load_session_file must fail.
    if (value.ok() && value->is_array()) expected = decode_session_messages(std::move(value->as_array()));
    // Only success against failure is compared here; the error texts are pinned in the next test.
    ASSERT_EQ(loaded.ok(), expected.has_value()) << text;
    if (expected) {
      EXPECT_EQ(*loaded, *expected) << text;
    }
  }
}

TEST(SessionFile, CorruptFilesGiveTheirErrors) {
  struct Case {
    std::string content;
    std::string error_prefix;
  };
  // Parse failures carry the parser's message after a fixed prefix, while well-formed arrays with
  // undecodable elements give one fixed message. For the cut-off array and the byte 0xFF, which is
  // never valid UTF-8, only the prefix is pinned.
  const Case cases[] = {
      {"", "Failed to parse session state: EOF while parsing a value at line 1 column 0"},
      {"{}", "Failed to parse session state: invalid type: map, expected a sequence"},
      {"[] x", "Failed to parse session state: trailing characters at line 1 column 4"},
      {"[{\"role\":\"user\"},", "Failed to parse session state: "},
      {"[1]", "Failed to decode session messages."},
      {"[{}]", "Failed to decode session messages."},
      {"[\"\xff\"]", "Failed to read session state: "},
  };
  TempDir dir;
  std::filesystem::path path = dir.path() / "s.json";
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file_atomic(path, c.content).ok());
    Result<SessionHistory> loaded = load_session_file(path);
    ASSERT_FALSE(loaded.ok()) << c.content;
    // Only the first error_prefix.size() characters are compared, so a case holding just a prefix
    // accepts any detail after it.
    EXPECT_EQ(loaded.error().substr(0, c.error_prefix.size()), c.error_prefix) << loaded.error();
  }
  // A folder at the session path is neither missing nor a file, so the load must fail as a read
  // error rather than give an empty history.
  std::filesystem::create_directory(dir.path() / "folder.json");
  Result<SessionHistory> folder = load_session_file(dir.path() / "folder.json");
  ASSERT_FALSE(folder.ok());
  // rfind with start position 0 returns 0 only when the error begins with the prefix.
  EXPECT_EQ(folder.error().rfind("Failed to read session state: ", 0), 0u) << folder.error();
}

}  // namespace
}  // namespace tovi::core
