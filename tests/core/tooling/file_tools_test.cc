#include "core/tooling/file_tools.h"

#include <sys/stat.h>

#include "base/file.h"
#include "core/tooling/tool_harness.h"

namespace tovi::core {
namespace {

constexpr std::string_view kParseError = "Error: failed to parse tool arguments: ";

using FileToolsTest = ToolHarness;

struct ArgumentCase {
  const char* tool;
  const char* arguments;
  const char* message;  // after "Error: failed to parse tool arguments: "
};

TEST_F(FileToolsTest, RefusesBadArguments) {
  const ArgumentCase cases[] = {
      {"read_file", "{}", "missing field `path`"},
      {"read_file", R"({"other":1})", "missing field `path`"},
      {"read_file", R"({"path":5})", "invalid type: integer `5`, expected a string"},
      {"read_file", R"({"path":-5})", "invalid type: integer `-5`, expected a string"},
      {"read_file", R"({"path":1.5})", "invalid type: floating point `1.5`, expected a string"},
      {"read_file", R"({"path":null})", "invalid type: null, expected a string"},
      {"read_file", R"({"path":["a"]})", "invalid type: sequence, expected a string"},
      {"read_file", R"({"path":{}})", "invalid type: map, expected a string"},
      {"read_file", "null", "invalid type: null, expected struct ReadFileParams"},
      {"read_file", "true", "invalid type: boolean `true`, expected struct ReadFileParams"},
      {"read_file", "7", "invalid type: integer `7`, expected struct ReadFileParams"},
      {"read_file", R"("a.txt")", "invalid type: string \"a.txt\", expected struct ReadFileParams"},
      {"read_file", "[]", "invalid length 0, expected struct ReadFileParams with 1 element"},
      {"read_file", R"(["a","b"])", "invalid length 2, expected fewer elements in array"},
      {"write_file", R"({"path":"a"})", "missing field `content`"},
      {"write_file", R"({"content":"x"})", "missing field `path`"},
      {"write_file", "{}", "missing field `path`"},
      {"write_file", R"({"path":"a","content":false})", "invalid type: boolean `false`, expected a string"},
      {"write_file", "null", "invalid type: null, expected struct WriteFileParams"},
      {"write_file", R"(["a"])", "invalid length 1, expected struct WriteFileParams with 2 elements"},
      {"write_file", R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"},
      {"write_file", R"([1,"b"])", "invalid type: integer `1`, expected a string"},
  };
  for (const ArgumentCase& c : cases) {
    EXPECT_EQ(call(c.tool, c.arguments), std::string(kParseError) + c.message) << c.tool << " " << c.arguments;
  }
  // Nothing was written anywhere.
  EXPECT_FALSE(std::filesystem::exists(workspace()));
}

TEST_F(FileToolsTest, WritesAndReadsBackInEveryArgumentForm) {
  // A nested path in a workspace that does not exist yet: both folders are made.
  EXPECT_EQ(call("write_file", R"({"path":"notes/a.txt","content":"line 1\r\nline 2\n","extra":[1]})"), "File written.");
  EXPECT_EQ(call("read_file", R"({"path":"notes/a.txt"})"), "line 1\r\nline 2\n");
  EXPECT_EQ(call("read_file", R"(["notes\\a.txt"])"), "line 1\r\nline 2\n");
  EXPECT_EQ(call("read_file", R"("{\"path\":\"./notes/../notes/a.txt\"}")"), "line 1\r\nline 2\n");
  EXPECT_EQ(read_file(workspace() / "notes" / "a.txt").value(), "line 1\r\nline 2\n");

  EXPECT_EQ(call("write_file", R"(["b.txt","\ufeffbom \u00e9"])"), "File written.");
  EXPECT_EQ(call("read_file", R"({"path":"b.txt"})"), "\xEF\xBB\xBF" "bom \xC3\xA9");

  // Replacing, then emptying.
  EXPECT_EQ(call("write_file", R"("[\"b.txt\",\"short\"]")"), "File written.");
  EXPECT_EQ(call("read_file", R"({"path":"b.txt"})"), "short");
  EXPECT_EQ(call("write_file", R"({"path":"b.txt","content":""})"), "File written.");
  EXPECT_EQ(call("read_file", R"({"path":"b.txt"})"), "");
}

TEST_F(FileToolsTest, UnreadableFilesAreNotFound) {
  ASSERT_TRUE(create_dir_all(workspace() / "folder").ok());
  ASSERT_TRUE(write_file_atomic(workspace() / "bad.txt", "ok \xFF\xFE").ok());
  for (const char* path : {"missing.txt", "folder", "bad.txt", "", "folder/.."}) {
    json::Value args = json::Value::object();
    args.set("path", path);
    EXPECT_EQ(call_value("read_file", args), "File not found.") << path;
  }
}

TEST_F(FileToolsTest, WriteFailuresCarryTheCause) {
  ASSERT_TRUE(create_dir_all(workspace() / "folder").ok());
  ASSERT_TRUE(write_file_atomic(workspace() / "file", "x").ok());
  EXPECT_EQ(call("write_file", R"({"path":"folder","content":"x"})"), "Error: Is a directory (os error 21)");
  EXPECT_EQ(call("write_file", R"({"path":"","content":"x"})"), "Error: Is a directory (os error 21)");
  EXPECT_EQ(call("write_file", R"({"path":"file/below","content":"x"})"), "Error: Not a directory (os error 20)");
}

TEST_F(FileToolsTest, RefusedPathsTouchNothingOutsideTheWorkspace) {
  std::filesystem::path outside = root_.path() / "outside.txt";
  const std::string refused[] = {"/x",        "\\x",       "C:x",        "C:\\x",          "../x",
                                 "a/../../x", "..",        "a\\..\\..\\x", outside.string(), "//server/share/x"};
  bool root_x_existed = std::filesystem::exists("/x");
  for (const std::string& path : refused) {
    json::Value write_args = json::Value::object();
    write_args.set("path", path);
    write_args.set("content", "escaped");
    std::string written = call_value("write_file", write_args);
    EXPECT_EQ(written.rfind("Error: ", 0), 0u) << path << " -> " << written;
    EXPECT_NE(written, "File written.");

    json::Value read_args = json::Value::object();
    read_args.set("path", path);
    std::string read = call_value("read_file", read_args);
    EXPECT_EQ(read.rfind("Error: ", 0), 0u) << path << " -> " << read;
  }
  EXPECT_EQ(std::filesystem::exists("/x"), root_x_existed);
  // No file and no folder was made anywhere under the temporary root.
  EXPECT_TRUE(std::filesystem::is_empty(root_.path()));
}

TEST_F(FileToolsTest, ClimbingBackInsideIsAllowed) {
  EXPECT_EQ(call("write_file", R"({"path":"a/b/../../c.txt","content":"in"})"), "File written.");
  EXPECT_EQ(read_file(workspace() / "c.txt").value(), "in");
}

}  // namespace
}  // namespace tovi::core
