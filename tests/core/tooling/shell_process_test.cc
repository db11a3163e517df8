/*
 * Runs run_shell_command on real shell commands in a temporary folder and checks the ShellOutput
 * it returns. That covers the standard output and error bytes, the exit code, the working folder
 * and the SIGPIPE handling the child gets. Each stream keeps its bytes, the total seen and whether
 * it was cut, so a size bound can drop bytes and still report how much arrived. A command holding
 * a NUL byte, or a working folder that does not exist, comes back as an error Result rather than
 * as an exit code.
 */
#include "core/tooling/shell_process.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

namespace tovi::core {
namespace {

TEST(ShellProcess, CapturesBothStreamsAndExitCode) {
  TempDir dir;
  Result<ShellOutput> out = run_shell_command("printf 'out\\n'; printf 'err' >&2; exit 3", dir.path());
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->out.bytes, "out\n");
  EXPECT_EQ(out->err.bytes, "err");
  EXPECT_EQ(out->rc, 3);
  // Four bytes stay within the default bound, so nothing is cut.
  EXPECT_FALSE(out->out.cut());
}

TEST(ShellProcess, RunsInTheGivenFolder) {
  TempDir dir;
  Result<ShellOutput> out = run_shell_command("pwd", dir.path());
  ASSERT_TRUE(out.ok()) << out.error();
  // pwd prints the resolved folder, so the expected text goes through canonical in case the
  // temporary folder is reached through a symbolic link.
  EXPECT_EQ(out->out.bytes, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ShellProcess, ChildGetsDefaultSigpipeEvenWhenHostIgnoresIt) {
  TempDir dir;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  // `yes` dies quietly of SIGPIPE once `head` is gone; with SIGPIPE ignored it would complain
  // about the broken pipe on standard error.
  Result<ShellOutput> out = run_shell_command("yes | head -n 1", dir.path());
  ::sigaction(SIGPIPE, &saved, nullptr);
  // The saved handler is put back before any assertion, because a failing ASSERT returns from the
  // test and would leave SIGPIPE ignored for the tests that follow.
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->out.bytes, "y\n");
  // An empty error stream shows the child ran with the default SIGPIPE action rather than the
  // ignore set in the host.
  EXPECT_EQ(out->err.bytes, "");
}

TEST(ShellProcess, LargeOutputOnBothStreamsIsBoundedAndDrained) {
  TempDir dir;
  // 3 MiB on each stream at the same time, with a 1 MiB bound.
  Result<ShellOutput> out = run_shell_command(
      "head -c 3145728 /dev/zero & head -c 3145728 /dev/zero >&2; wait", dir.path(), size_t{1} << 20);
  ASSERT_TRUE(out.ok()) << out.error();
  // Both streams are written at once, so they must be read together. Bytes past the 1 MiB bound
  // are counted in total but not kept, which gives 1 MiB of bytes against a total of 3 MiB.
  EXPECT_EQ(out->out.bytes.size(), size_t{1} << 20);
  EXPECT_EQ(out->err.bytes.size(), size_t{1} << 20);
  EXPECT_EQ(out->out.total, uint64_t{3} << 20);
  EXPECT_EQ(out->err.total, uint64_t{3} << 20);
  EXPECT_TRUE(out->out.cut());
  // An exit code of zero shows that both writers ran to the end and the extra output was read off
  // rather than left blocked.
  EXPECT_EQ(out->rc, 0);
}

TEST(ShellProcess, Failures) {
  TempDir dir;
  // The length 8 keeps the NUL inside the command text, and the call is refused with this exact
  // message.
  Result<ShellOutput> nul = run_shell_command(std::string_view("echo a\0b", 8), dir.path());
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), "nul byte found in provided data");

  // A working folder that does not exist makes the call fail with the OS error text and code 2,
  // not with a shell exit code.
  Result<ShellOutput> missing = run_shell_command("true", dir.path() / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tovi::core
