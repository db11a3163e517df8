#include "core/message/session_file.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "json/reader.h"
#include "json/writer.h"
#include "test_support/temp_dir.h"

namespace tovi::core {
namespace {

json::Value parse(std::string_view text) { return *json::parse(text); }

// The file is the pretty form of the stored values, whatever the payloads hold.
TEST(SessionFile, EncodingIsThePrettyFormOfTheStoredValues) {
  SessionHistory history{
      SessionMessage{"msg-1", "user", std::nullopt, parse(R"({"role":"user","content":"q \"x\" \u0001"})")},
      SessionMessage{"msg-2", "assistant", "msg-1", parse(R"({"b":[1,-2,0.5,null,true,{}],"a":{"z":[]}})")},
      SessionMessage{"msg-3", "tool", "msg-2", parse(R"("a bare string")")},
      SessionMessage{"msg-4", "", std::nullopt, json::Value()},
  };
  json::Array stored;
  for (const SessionMessage& message : history) stored.push_back(message.to_value());
  EXPECT_EQ(encode_session_file(history), json::write_pretty(json::Value(std::move(stored))));
}

TEST(SessionFile, EncodesThePrettyArray) {
  EXPECT_EQ(encode_session_file({}), "[]");
  SessionHistory history{
      SessionMessage{"msg-1", "system", std::nullopt, parse(R"({"role":"system","content":"a\nb"})")},
      SessionMessage{"msg-2", "assistant", "msg-1",
                     parse(R"({"role":"assistant","content":"","tool_calls":[{"id":"c1"}],"extra":{}})")},
  };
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
  std::filesystem::path path = dir.path() / "sessions" / "chat-1.json";  // folder made on write
  SessionHistory history;
  push_session_message(history, parse(R"({"role":"user","content":"héllo \"x\""})"));
  push_session_message(history, parse(R"({"role":"assistant","content":"hi"})"));
  ASSERT_TRUE(write_session_file(path, history).ok());
  Result<SessionHistory> loaded = load_session_file(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, history);
  EXPECT_TRUE(load_session_file(dir.path() / "missing.json")->empty());
}

TEST(SessionFile, LegacyRecordsAreRewrittenWrapped) {
  TempDir dir;
  std::filesystem::path path = dir.path() / "s.json";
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

TEST(SessionFile, CorruptFilesGiveTheirErrors) {
  struct Case {
    std::string content;
    std::string error_prefix;
  };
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
    EXPECT_EQ(loaded.error().substr(0, c.error_prefix.size()), c.error_prefix) << loaded.error();
  }
  std::filesystem::create_directory(dir.path() / "folder.json");
  Result<SessionHistory> folder = load_session_file(dir.path() / "folder.json");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().rfind("Failed to read session state: ", 0), 0u) << folder.error();
}

}  // namespace
}  // namespace tovi::core
