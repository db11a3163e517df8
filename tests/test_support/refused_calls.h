// Checks made in a child process whose system calls of some kinds fail as a sandbox refuses them:
// a seccomp filter answers them with an error, as container runtimes' profiles do.
#pragma once

#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <vector>

namespace tovi {

// A system call (SYS_statx, say) answered with `error` without being made; with `flags`, only when
// its argument number `flags_arg` holds all of those bits (openat with O_TMPFILE).
struct RefusedCall {
  long number = 0;
  int error = 0;
  unsigned flags_arg = 0;
  uint32_t flags = 0;
};

#if defined(__x86_64__)
inline constexpr uint32_t kFilterArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr uint32_t kFilterArch = AUDIT_ARCH_AARCH64;
#else
inline constexpr uint32_t kFilterArch = 0;  // no filter is written for other machines
#endif

// Installs, for good, a filter that refuses `calls` in this process; false when it cannot be
// installed here. Calls of another architecture's numbering are let through.
inline bool refuse_calls(std::initializer_list<RefusedCall> calls) {
  if (kFilterArch == 0) return false;
  auto statement = [](uint16_t code, uint32_t k) { return sock_filter{code, 0, 0, k}; };
  auto jump = [](uint32_t k, uint8_t if_equal, uint8_t if_not) {
    return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, if_equal, if_not, k};
  };
  const auto allow = statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  std::vector<sock_filter> program = {statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
                                      jump(kFilterArch, 1, 0), allow};
  for (const RefusedCall& call : calls) {
    // The call's number, then (for flags) the low word of its argument: the next call's test
    // follows when either differs.
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    program.push_back(jump(static_cast<uint32_t>(call.number), 0, call.flags == 0 ? 1 : 4));
    if (call.flags != 0) {
      program.push_back(statement(BPF_LD | BPF_W | BPF_ABS,
                                  static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * call.flags_arg)));
      program.push_back(statement(BPF_ALU | BPF_AND | BPF_K, call.flags));
      program.push_back(jump(call.flags, 0, 1));
    }
    program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(call.error) & 0xffff)));
  }
  program.push_back(allow);
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Runs `checks` (expectations) in a forked child where `calls` are refused, and expects that none
// of them failed there (the child prints what failed). Skips the test where no filter can be
// installed.
inline void expect_with_calls_refused(std::initializer_list<RefusedCall> calls, const std::function<void()>& checks) {
  constexpr int kCannotRefuse = 125;
  std::fflush(nullptr);  // the child's output shows only what it prints itself
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only what fails here counts: the test may have failed before, in another child say.
    const ::testing::TestResult& result = *::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int parts_before = result.total_part_count();
    int status = kCannotRefuse;
    if (refuse_calls(calls)) {
      try {
        checks();
        status = result.total_part_count() > parts_before ? 1 : 0;
      } catch (...) {
        status = 2;
      }
    }
    std::fflush(nullptr);
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended with signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kCannotRefuse) GTEST_SKIP() << "no seccomp filter can be installed here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "checks failed in the child whose calls are refused (exit 1: see above; "
                                       "2: an exception)";
}

}  // namespace tovi
