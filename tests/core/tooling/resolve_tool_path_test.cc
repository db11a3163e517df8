/*
 * Checks how resolve_tool_path and resolve_tool_relative_path turn a path given to a tool into a
 * place in a workspace folder. Accepted paths are normalised: backslashes become separators, '.'
 * and empty parts drop out, and '..' removes the part before it. The result is the workspace
 * itself or a place below it. Paths that are absolute, start like a drive, or climb above the
 * workspace are refused with an error starting 'Error: '. The relative form also refuses an
 * embedded NUL byte.
 */
#include "core/tooling/resolve_tool_path.h"

#include <gtest/gtest.h>

namespace tovi::core {
namespace {

TEST(ResolveToolPath, ResolvesInsideTheWorkspace) {
  const std::filesystem::path ws = "/w/task";
  struct Case {
    const char* path;
    const char* expected;
  };
  // Trace of 'a/b/../../c': a, then a/b, back to a, back to the workspace, then c, giving
  // /w/task/c. An empty path, '.' and 'a/..' all give the workspace itself. 'ab:c' keeps its
  // colon, so two letters before a colon are not read as a drive.
  const Case cases[] = {
      {"a.txt", "/w/task/a.txt"},
      {"notes/a.txt", "/w/task/notes/a.txt"},
      {"notes\\a.txt", "/w/task/notes/a.txt"},
      {"./notes//a.txt", "/w/task/notes/a.txt"},
      {"notes/../a.txt", "/w/task/a.txt"},
      {"a/b/../../c", "/w/task/c"},
      {"", "/w/task"},
      {"a/..", "/w/task"},
      {".", "/w/task"},
      {"ab:c", "/w/task/ab:c"},
  };
  for (const Case& c : cases) {
    Result<std::filesystem::path> got = resolve_tool_path(ws, c.path);
    // ASSERT stops the loop at the first failing case and prints both the path and the error text.
    ASSERT_TRUE(got.ok()) << c.path << ": " << got.error();
    EXPECT_EQ(got->string(), c.expected) << c.path;
  }
}

TEST(ResolveToolPath, RefusesPathsOutsideTheWorkspace) {
  // Refused: roots with either slash, drive-style prefixes with or without a separator, a share
  // path, and any '..' that climbs past the workspace, even after a step down as in 'a/../../x'.
  // 'a:b' is refused here while 'ab:c' is accepted above.
  const char* refused[] = {"/x",   "\\x",    "C:x",        "C:\\x",    "c:",   "\\\\server\\share",
                           "../x", "..",     "a/../../x",  "a\\..\\..\\x", "./../x", "a:b", "\xc3\xa9:x"};
  for (const char* path : refused) {
    Result<std::filesystem::path> got = resolve_tool_path("/w/task", path);
    ASSERT_FALSE(got.ok()) << path;
    // rfind at position 0 only tests a prefix, so each refusal text must begin with 'Error: '.
    EXPECT_EQ(got.error().rfind("Error: ", 0), 0u) << got.error();
  }
}

TEST(ResolveToolPath, GivesThePlaceBelowTheWorkspace) {
  struct Case {
    std::string path;
    const char* expected;  // nullptr: refused
  };
  // Building std::string with an explicit length keeps embedded NUL bytes that a C string would
  // end at. A NUL anywhere, even last after a separator, is refused. Accepted results use forward
  // slashes and no leading './'. The workspace itself is the empty string.
  const Case cases[] = {
      {"a.txt", "a.txt"},
      {"notes\\a.txt", "notes/a.txt"},
      {"./x//y/./z", "x/y/z"},
      {"a/b/../c", "a/c"},
      {"a/..", ""},
      {"", ""},
      {std::string("a\0b.txt", 7), nullptr},
      {std::string("\0", 1), nullptr},
      {std::string("ok/\0", 4), nullptr},
      {"../a", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> got = resolve_tool_relative_path(c.path);
    if (c.expected == nullptr) {
      ASSERT_FALSE(got.ok()) << c.path;
      EXPECT_EQ(got.error().rfind("Error: ", 0), 0u) << got.error();
    } else {
      ASSERT_TRUE(got.ok()) << c.path << ": " << got.error();
      EXPECT_EQ(*got, c.expected) << c.path;
    }
  }
  // This checks the exact NUL refusal text, beyond the prefix checked in the loop.
  EXPECT_EQ(resolve_tool_relative_path(std::string("a\0b", 3)).error(), "Error: path holds a NUL character");
}

}  // namespace
}  // namespace tovi::core
