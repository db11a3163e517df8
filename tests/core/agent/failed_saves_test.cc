// The end of a turn is best effort: the answer stands whether or not the session file and the
// built-in memory files could be written. A write that fails is logged as an error, naming the file
// and the system's error, so that the loss can be seen.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "agent_fixture.h"
#include "base/file.h"
#include "core/agent/session_state.h"
#include "core/memory/memory_file.h"

namespace tovi::core {
namespace {

namespace fs = std::filesystem;

// Caps the size of every file the process writes for the scope's life: a write past the cap fails
// with EFBIG, as a full file system fails one with ENOSPC (SIGXFSZ, which would end the process, is
// ignored meanwhile).
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    saved_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit cap = saved_;
    cap.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &cap) == 0;
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_signal_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  void (*saved_signal_)(int) = nullptr;
  bool ok_ = false;
};

bool logged(const std::vector<testing::LogCapture::Captured>& events, std::string_view target,
            const fs::path& file) {
  for (const auto& event : events) {
    if (event.level == LogLevel::Error && event.target == target &&
        event.fields.find("path=" + file.string() + " ") != std::string::npos &&
        event.fields.find("error=File too large (os error 27)") != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(FailedSaves, ATurnWhoseFilesCannotBeWrittenAnswersAndLogsEachFile) {
  testing::LogCapture& log = testing::LogCapture::instance();
  testing::AgentHarness::Options options;
  options.default_memory = true;
  testing::AgentHarness h(options);
  ASSERT_TRUE(h.agent);
  h.script->replies.push_back(testing::text_reply("answer to first"));
  h.script->replies.push_back(testing::text_reply("answer to second"));
  ASSERT_EQ(h.agent->run("s1", "first").content, "answer to first");
  Result<std::string> before = read_file(h.session_file("s1"));
  ASSERT_TRUE(before.ok()) << before.error();
  const fs::path window = h.agent->workspace().memory_dir / "sliding_window" / "s1.jsonl";
  ASSERT_TRUE(fs::exists(window));
  (void)log.take();

  AgentRunResult second;
  {
    FileSizeCap cap(16);
    ASSERT_TRUE(cap.ok());
    second = h.agent->run("s1", "second");
  }
  EXPECT_EQ(second.content, "answer to second");
  EXPECT_EQ(second.outcome, RunOutcome::Answered);
  Result<std::string> after = read_file(h.session_file("s1"));
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(*after, *before);  // the former file stays whole

  std::vector<testing::LogCapture::Captured> events = log.take();
  EXPECT_TRUE(logged(events, kSessionLogTarget, h.session_file("s1")));
  EXPECT_TRUE(logged(events, kMemoryLogTarget, window));
  // Nothing is logged for a turn whose writes succeed.
  h.script->replies.push_back(testing::text_reply("answer to third"));
  EXPECT_EQ(h.agent->run("s1", "third").content, "answer to third");
  for (const auto& event : log.take()) EXPECT_NE(event.level, LogLevel::Error) << event.message << " " << event.fields;
}

}  // namespace
}  // namespace tovi::core
