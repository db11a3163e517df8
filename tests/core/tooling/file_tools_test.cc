/*
 * Tests read_file and write_file through ToolHarness: argument decoding with exact error texts,
 * round trips through object, array and string-wrapped argument forms, and the path rules. A path
 * must stay inside the task workspace after .. segments and symbolic links are followed, including
 * links made through exec. A refused path gives an error and leaves the temporary root and the
 * outside folder unchanged. Reading a file that is missing, not regular or not valid UTF-8 gives
 * "File not found.", while a failed write carries the OS error text.
 */
#include "core/tooling/file_tools.h"

#include <sys/stat.h>

#include <map>

#include "base/atomic_write.h"
#include "base/file.h"
#include "core/tooling/tool_harness.h"

namespace tovi::core {
namespace {

// Every argument-decoding failure starts with this prefix; ArgumentCase::message holds only the
// part after it.
constexpr std::string_view kParseError = "Error: failed to parse tool arguments: ";

using FileToolsTest = ToolHarness;

struct ArgumentCase {
  const char* tool;
  const char* arguments;
  const char* message;  // after "Error: failed to parse tool arguments: "
};

TEST_F(FileToolsTest, RefusesBadArguments) {
  // An object needs each named field as a string and ignores extra fields. An array is read by
  // position: too few elements name the expected count, and too many give a separate message. Any
  // other JSON type names the params struct.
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
    // None of these calls may create the workspace, which is checked right after the loop.
    EXPECT_EQ(call(c.tool, c.arguments), std::string(kParseError) + c.message) << c.tool << " " << c.arguments;
  }
  // Nothing was written anywhere.
  EXPECT_FALSE(std::filesystem::exists(workspace()));
}

TEST_F(FileToolsTest, WritesAndReadsBackInEveryArgumentForm) {
  // A nested path in a workspace that does not exist yet: both folders are made.
  EXPECT_EQ(call("write_file", R"({"path":"notes/a.txt","content":"line 1\r\nline 2\n","extra":[1]})"), "File written.");
  // Content comes back byte for byte, CRLF included. The three reads use the object form, the
  // array form with a backslash separator, and a string holding JSON with ./ and .. segments, and
  // all three name the same file.
  EXPECT_EQ(call("read_file", R"({"path":"notes/a.txt"})"), "line 1\r\nline 2\n");
  EXPECT_EQ(call("read_file", R"(["notes\\a.txt"])"), "line 1\r\nline 2\n");
  EXPECT_EQ(call("read_file", R"("{\"path\":\"./notes/../notes/a.txt\"}")"), "line 1\r\nline 2\n");
  // Reads the file from disk directly as well, not only through the tool.
  EXPECT_EQ(read_file(workspace() / "notes" / "a.txt").value(), "line 1\r\nline 2\n");

  EXPECT_EQ(call("write_file", R"(["b.txt","\ufeffbom \u00e9"])"), "File written.");
  EXPECT_EQ(call("read_file", R"({"path":"b.txt"})"), "\xEF\xBB\xBF" "bom \xC3\xA9");

  // Replacing, then emptying.
  EXPECT_EQ(call("write_file", R"("[\"b.txt\",\"short\"]")"), "File written.");
  EXPECT_EQ(call("read_file", R"({"path":"b.txt"})"), "short");
  EXPECT_EQ(call("write_file", R"({"path":"b.txt","content":""})"), "File written.");
  // An emptied file reads as empty text, not as not found.
  EXPECT_EQ(call("read_file", R"({"path":"b.txt"})"), "");
}

TEST_F(FileToolsTest, UnreadableFilesAreNotFound) {
  ASSERT_TRUE(create_dir_all(workspace() / "folder").ok());
  ASSERT_TRUE(write_file_atomic(workspace() / "bad.txt", "ok \xFF\xFE").ok());
  // The cases are a missing file, a folder, a file with invalid UTF-8, the empty path (the
  // workspace itself) and a path that climbs back to the workspace.
  for (const char* path : {"missing.txt", "folder", "bad.txt", "", "folder/.."}) {
    json::Value args = json::Value::object();
    args.set("path", path);
    EXPECT_EQ(call_value("read_file", args), "File not found.") << path;
  }
}

TEST_F(FileToolsTest, WriteFailuresCarryTheCause) {
  ASSERT_TRUE(create_dir_all(workspace() / "folder").ok());
  ASSERT_TRUE(write_file_atomic(workspace() / "file", "x").ok());
  // The empty path names the workspace folder, so writing to it fails like writing to folder; a
  // path below a plain file gives ENOTDIR.
  EXPECT_EQ(call("write_file", R"({"path":"folder","content":"x"})"), "Error: Is a directory (os error 21)");
  EXPECT_EQ(call("write_file", R"({"path":"","content":"x"})"), "Error: Is a directory (os error 21)");
  EXPECT_EQ(call("write_file", R"({"path":"file/below","content":"x"})"), "Error: Not a directory (os error 20)");
}

TEST_F(FileToolsTest, RefusedPathsTouchNothingOutsideTheWorkspace) {
  std::filesystem::path outside = root_.path() / "outside.txt";
  // Absolute paths in both separator styles, drive forms, climbs above the workspace, an absolute
  // path into the temp root, and a double-slash share path.
  const std::string refused[] = {"/x",        "\\x",       "C:x",        "C:\\x",          "../x",
                                 "a/../../x", "..",        "a\\..\\..\\x", outside.string(), "//server/share/x"};
  // Records whether /x already existed, so the check after the loop holds on any machine.
  bool root_x_existed = std::filesystem::exists("/x");
  for (const std::string& path : refused) {
    json::Value write_args = json::Value::object();
    write_args.set("path", path);
    write_args.set("content", "escaped");
    std::string written = call_value("write_file", write_args);
    // Only the "Error: " prefix is fixed; the detail after it may differ between kinds of path.
    EXPECT_EQ(written.rfind("Error: ", 0), 0u) << path << " -> " << written;
    EXPECT_NE(written, "File written.");

    json::Value read_args = json::Value::object();
    read_args.set("path", path);
    std::string read = call_value("read_file", read_args);
    // A read of a refused path must give an error too, not "File not found.", so refusal is
    // decided before existence.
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

// Every file below a folder with its content, links as "-> target".
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder) {
  // Keys are paths relative to folder. Links are recorded by their target and not followed, so
  // both a changed link and a file written through one alter the map.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    std::string name = std::filesystem::relative(entry.path(), folder).string();
    if (entry.is_symlink()) {
      files[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      files[name] = read_file(entry.path()).value();
    } else {
      files[name] = "folder";
    }
  }
  return files;
}

TEST_F(FileToolsTest, LinksLeadingOutOfTheWorkspaceAreRefused) {
  namespace fs = std::filesystem;
  const fs::path outside = root_.path() / "outside";
  fs::create_directories(outside / "empty");
  ASSERT_TRUE(write_file_atomic(outside / "secret.txt", "secret").ok());
  fs::create_directories(workspace() / "inner");
  // Relative climb from the workspace to the temp root, used to build relative links that escape.
  const fs::path up = fs::relative(root_.path(), workspace());  // "../../.."
  // The links cover absolute and relative targets, a folder link, a climb out from a subfolder,
  // chains through other links, a dangling target outside and a system file.
  fs::create_symlink(outside / "secret.txt", workspace() / "abs_file");
  fs::create_symlink(up / "outside" / "secret.txt", workspace() / "rel_file");
  fs::create_symlink(outside, workspace() / "dir_out");
  // Needs one extra .. because this link sits one folder deeper, inside inner.
  fs::create_symlink(fs::path("..") / up / "outside", workspace() / "inner" / "up_out");
  fs::create_symlink("rel_file", workspace() / "chain");
  fs::create_symlink("inner/up_out", workspace() / "chain_dir");
  // The target does not exist, so a write that followed this link would create a file outside.
  fs::create_symlink(up / "outside" / "planted.txt", workspace() / "dangling_out");
  fs::create_symlink("/etc/hostname", workspace() / "host");
  // The model can make links itself.
  EXPECT_EQ(call("exec", R"({"cmd":"ln -s /etc etc_link"})"), "stdout: \nstderr: \nrc: 0");
  // Taken after the links exist, so the later comparison catches only writes made through them.
  const auto outside_before = snapshot(outside);

  // Includes new files in an outside folder and in a folder that would first have to be made, so
  // refusal cannot depend on the target existing.
  const char* paths[] = {"abs_file",       "rel_file",         "dir_out/secret.txt", "dir_out/new.txt",
                         "dir_out/empty/new.txt", "dir_out/made/new.txt", "inner/up_out/secret.txt",
                         "chain",          "chain_dir/secret.txt", "dangling_out",   "host",
                         "etc_link/hostname"};
  for (const char* path : paths) {
    json::Value read_args = json::Value::object();
    read_args.set("path", path);
    // Even the dangling link gives this error rather than "File not found.", because the escape is
    // detected before any existence check.
    EXPECT_EQ(call_value("read_file", read_args), "Error: path leads outside the task workspace") << path;
    json::Value write_args = json::Value::object();
    write_args.set("path", path);
    write_args.set("content", "planted");
    EXPECT_EQ(call_value("write_file", write_args), "Error: path leads outside the task workspace") << path;
  }
  // The outside tree, including every file's content, is exactly as it was.
  EXPECT_EQ(snapshot(outside), outside_before);
  // The links themselves are still there, unchanged.
  EXPECT_EQ(fs::read_symlink(workspace() / "abs_file"), outside / "secret.txt");
  // The refused write also leaves the dangling link in place instead of replacing it with a plain
  // file.
  EXPECT_EQ(fs::read_symlink(workspace() / "dangling_out"), up / "outside" / "planted.txt");
}

TEST_F(FileToolsTest, LinksThatStayInsideWork) {
  namespace fs = std::filesystem;
  ASSERT_TRUE(create_dir_all(workspace() / "sub" / "deeper").ok());
  ASSERT_TRUE(write_file_atomic(workspace() / "real.txt", "real").ok());
  fs::create_symlink("real.txt", workspace() / "file_in");
  fs::create_symlink("sub", workspace() / "dir_in");
  fs::create_symlink("../real.txt", workspace() / "sub" / "up_in");
  fs::create_symlink("sub/up_in", workspace() / "chain_in");
  fs::create_symlink("deeper/../new.txt", workspace() / "sub" / "dangling_in");
  // A link pointing at itself, so resolving it never ends.
  fs::create_symlink("loop", workspace() / "loop");

  struct Case {
    const char* path;
    const char* lands_in;  // the file the path names, below the workspace
  };
  // Covers a file link, a folder link, a link that climbs out of sub and back, a chain of links
  // and a dangling link whose target lies inside. Writing through the dangling link and through
  // dir_in/made creates the target and its folder.
  const Case cases[] = {
      {"file_in", "real.txt"},
      {"sub/up_in", "real.txt"},
      {"chain_in", "real.txt"},
      {"dir_in/deeper/a.txt", "sub/deeper/a.txt"},
      {"dir_in/made/b.txt", "sub/made/b.txt"},
      {"sub/dangling_in", "sub/new.txt"},
  };
  for (const Case& c : cases) {
    json::Value read_args = json::Value::object();
    read_args.set("path", c.path);
    Result<std::string> before = read_file(workspace() / c.lands_in);
    // Before the first write the target may be absent, so the read must give either its content or
    // "File not found.".
    EXPECT_EQ(call_value("read_file", read_args), before.ok() ? *before : "File not found.") << c.path;
    json::Value write_args = json::Value::object();
    write_args.set("path", c.path);
    write_args.set("content", std::string("through ") + c.path);
    EXPECT_EQ(call_value("write_file", write_args), "File written.") << c.path;
    EXPECT_EQ(read_file(workspace() / c.lands_in).value(), std::string("through ") + c.path);
    EXPECT_EQ(call_value("read_file", read_args), std::string("through ") + c.path);
  }
  // The links stay links.
  EXPECT_TRUE(fs::is_symlink(workspace() / "file_in"));
  // Writing through a link changes its target, not the link itself.
  EXPECT_TRUE(fs::is_symlink(workspace() / "sub" / "dangling_in"));
  // A looping link reads as not found, but a write reports the OS error for too many link levels.
  EXPECT_EQ(call("read_file", R"({"path":"loop"})"), "File not found.");
  EXPECT_EQ(call("write_file", R"({"path":"loop","content":"x"})"), "Error: Too many levels of symbolic links (os error 40)");
}

TEST_F(FileToolsTest, PathsHoldingNulAreRefusedAndTouchNothing) {
  // Explicit lengths keep each NUL inside the string, at the start, in the middle and at the end.
  const std::string paths[] = {std::string("a\0b.txt", 7), std::string("\0", 1), std::string("dir/\0/x", 7),
                               std::string("a.txt\0", 6)};
  for (const std::string& path : paths) {
    json::Value write_args = json::Value::object();
    write_args.set("path", path);
    write_args.set("content", "x");
    EXPECT_EQ(call_value("write_file", write_args), "Error: path holds a NUL character");
    json::Value read_args = json::Value::object();
    read_args.set("path", path);
    EXPECT_EQ(call_value("read_file", read_args), "Error: path holds a NUL character");
  }
  // The same through JSON text, as a model sends it.
  EXPECT_EQ(call("write_file", R"({"path":"a\u0000b.txt","content":"x"})"), "Error: path holds a NUL character");
  // The NUL check comes before any folder is made, so the temporary root stays empty.
  EXPECT_TRUE(std::filesystem::is_empty(root_.path()));
}

TEST_F(FileToolsTest, OnlyRegularFilesAreRead) {
  ASSERT_TRUE(create_dir_all(workspace()).ok());
  // Makes a named pipe in the workspace, which exists but is not a regular file.
  ASSERT_EQ(::mkfifo((workspace() / "pipe").c_str(), 0600), 0);
  // A pipe with no writer would block an ordinary open for ever.
  EXPECT_EQ(call("read_file", R"({"path":"pipe"})"), "File not found.");
}

}  // namespace
}  // namespace tovi::core
