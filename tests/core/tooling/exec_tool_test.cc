/*
 * Runs the exec tool through ToolHarness against a real shell in the task workspace. The result is
 * one text of stdout, stderr and rc: a death by signal shows as the negative signal number, bytes
 * that are not UTF-8 become U+FFFD, and each stream is cut at kShellKeepLimit with a note. Bad
 * arguments, NUL bytes and a missing workspace return error text without starting the command.
 * Thirty rounds of mixed calls must leave the descriptor count as it was and no child to reap.
 */
#include "core/tooling/exec_tool.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "base/file.h"
#include "core/tooling/shell_process.h"
#include "core/tooling/tool_harness.h"

namespace tovi::core {
namespace {

class ExecToolTest : public ToolHarness {
 protected:
  // Each test starts with the workspace made, since exec fails while that folder is missing.
  void SetUp() override { ASSERT_TRUE(create_dir_all(workspace()).ok()); }

  // Wraps the command in the object form {"cmd": ...} and sends it as a value; call, used
  // elsewhere, sends raw JSON text.
  std::string exec(std::string_view cmd) {
    json::Value args = json::Value::object();
    args.set("cmd", std::string(cmd));
    return call_value("exec", args);
  }
};

// Descriptors open in this process right now.
size_t open_descriptor_count() {
  // Linux only: each entry under /proc/self/fd is one open descriptor, and the listing's own
  // descriptor is counted both times, so the before and after counts stay comparable.
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST_F(ExecToolTest, ReportsOutputsAndExitCodes) {
  // Overwrites any existing value so the inherited-environment case sees a known text.
  ASSERT_EQ(::setenv("TOVI_EXEC_TEST_VALUE", "inherited", 1), 0);
  struct Case {
    const char* cmd;
    const char* result;
  };
  // rc is the exit status, or minus the signal number when the shell is killed (TERM is 15). Both
  // streams are returned verbatim, trailing spaces and newlines included, and the byte \377 and
  // the lone \303 each become one U+FFFD.
  const Case cases[] = {
      {"printf 'hello\\r\\n'", "stdout: hello\r\n\nstderr: \nrc: 0"},
      {"echo oops >&2; exit 2", "stdout: \nstderr: oops\n\nrc: 2"},
      {"printf '  both  '; printf ' err ' >&2; exit 255", "stdout:   both  \nstderr:  err \nrc: 255"},
      {"kill -TERM $$", "stdout: \nstderr: \nrc: -15"},
      {"printf 'a\\377b\\303'", "stdout: a\xEF\xBF\xBD" "b\xEF\xBF\xBD\nstderr: \nrc: 0"},
      {"printf '%s' \"$TOVI_EXEC_TEST_VALUE\"", "stdout: inherited\nstderr: \nrc: 0"},
      {"printf x > made.txt && cat made.txt", "stdout: x\nstderr: \nrc: 0"},
      {"exit 0", "stdout: \nstderr: \nrc: 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(exec(c.cmd), c.result) << c.cmd;
  ::unsetenv("TOVI_EXEC_TEST_VALUE");
  // The command ran in the workspace.
  EXPECT_TRUE(std::filesystem::exists(workspace() / "made.txt"));
}

TEST_F(ExecToolTest, ShellErrorsAreOrdinaryResults) {
  // A command the shell cannot find is not a tool error: the shell reports it on stderr and exits
  // 127, and that comes back like any other run.
  std::string result = exec("no-such-command-tovi");
  EXPECT_EQ(result.rfind("stdout: \nstderr: ", 0), 0u) << result;
  EXPECT_NE(result.find("not found"), std::string::npos) << result;
  // The last eight characters must be exactly the newline and "rc: 127".
  EXPECT_EQ(result.substr(result.size() - 8), "\nrc: 127");
}

TEST_F(ExecToolTest, RefusesBadArgumentsWithoutRunning) {
  struct Case {
    const char* arguments;
    const char* result;
  };
  // Each form is refused before a shell starts; running "touch ran" would have created the file
  // checked below. Arrays are read by position against the single cmd field.
  const Case cases[] = {
      {"{}", "Error: failed to parse tool arguments: missing field `cmd`"},
      {R"({"cmd":null})", "Error: failed to parse tool arguments: invalid type: null, expected a string"},
      {R"({"cmd":3})", "Error: failed to parse tool arguments: invalid type: integer `3`, expected a string"},
      {"null", "Error: failed to parse tool arguments: invalid type: null, expected struct ExecParams"},
      {"[]", "Error: failed to parse tool arguments: invalid length 0, expected struct ExecParams with 1 element"},
      {R"(["touch ran","x"])", "Error: failed to parse tool arguments: invalid length 2, expected fewer elements in array"},
      {R"("touch ran")", "Error: failed to parse tool arguments: invalid type: string \"touch ran\", expected struct ExecParams"},
  };
  for (const Case& c : cases) EXPECT_EQ(call("exec", c.arguments), c.result) << c.arguments;
  EXPECT_FALSE(std::filesystem::exists(workspace() / "ran"));
  // The array form and arguments given as JSON text run the command.
  EXPECT_EQ(call("exec", R"(["printf a"])"), "stdout: a\nstderr: \nrc: 0");
  // A JSON string holding JSON text is parsed again and used as the arguments.
  EXPECT_EQ(call("exec", R"("{\"cmd\":\"printf b\"}")"), "stdout: b\nstderr: \nrc: 0");
}

TEST_F(ExecToolTest, NulInTheCommandStartsNothing) {
  // The explicit length keeps the embedded NUL in the view; the call returns the fixed NUL error
  // and touch never runs.
  EXPECT_EQ(exec(std::string_view("touch ran\0x", 11)), "Exec error: nul byte found in provided data");
  EXPECT_EQ(call("exec", R"({"cmd":"touch ran\u0000"})"), "Exec error: nul byte found in provided data");
  EXPECT_FALSE(std::filesystem::exists(workspace() / "ran"));
}

TEST_F(ExecToolTest, MissingWorkspaceFailsUntilAFileIsWritten) {
  // Points the workspace at folders that do not exist: exec reports the OS error, write_file
  // creates the folders, and after that exec succeeds.
  context_.workspace_dir = root_.path() / "agent" / "tasks" / "fresh";
  EXPECT_EQ(exec("printf hi"), "Exec error: No such file or directory (os error 2)");
  EXPECT_EQ(call("write_file", R"({"path":"note.txt","content":"x"})"), "File written.");
  EXPECT_EQ(exec("printf hi"), "stdout: hi\nstderr: \nrc: 0");
}

TEST_F(ExecToolTest, LargeOutputOnBothStreamsIsCutAndNoted) {
  // 12 MiB on each stream at once: more than a pipe holds and more than the tool keeps.
  std::string result = exec("head -c 12582912 /dev/zero | tr '\\0' o & head -c 12582912 /dev/zero | tr '\\0' e >&2; wait");
  // Both streams must be drained together: with 12 MiB on each, reading one to its end first would
  // leave the other writer blocked on a full pipe. Each keeps its first kShellKeepLimit bytes,
  // which the note gives as 8388608.
  const std::string kept_out(kShellKeepLimit, 'o');
  const std::string kept_err(kShellKeepLimit, 'e');
  const std::string note = "\n[output cut: the first 8388608 of 12582912 bytes are shown]";
  EXPECT_EQ(result, "stdout: " + kept_out + note + "\nstderr: " + kept_err + note + "\nrc: 0");
}

TEST_F(ExecToolTest, RepeatedCallsLeaveNoZombieAndNoDescriptor) {
  exec("true");
  size_t before = open_descriptor_count();
  // Each round covers a normal exit with output on both streams, death by SIGKILL, a background
  // child left by the shell, and a start that fails in a missing folder.
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(exec("echo out; echo err >&2; exit 1"), "stdout: out\n\nstderr: err\n\nrc: 1");
    EXPECT_EQ(exec("kill -KILL $$"), "stdout: \nstderr: \nrc: -9");
    EXPECT_EQ(exec("sleep 0 & exit 0"), "stdout: \nstderr: \nrc: 0");
    ToolContext missing = context_;
    missing.workspace_dir /= "missing";
    EXPECT_EQ(executor_.execute_tool_call(registry_, "exec", *json::parse(R"({"cmd":"true"})"), missing),
              "Exec error: No such file or directory (os error 2)");
  }
  EXPECT_EQ(open_descriptor_count(), before);
  // waitpid(-1, ..., WNOHANG) returns -1 with ECHILD only when this process has no children left,
  // so every shell was reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace tovi::core
