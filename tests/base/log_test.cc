/*
 * Checks the logging front end through a test sink: events are dropped while no sink is installed,
 * the first installed sink stays, and later installs are refused. Each event then reaches the sink
 * only if its `enabled` accepts the level and target, and arrives with its typed fields in order.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovi {
namespace {

// Records the events it lets through; installed once for this test program.
class RecordingSink final : public LogSink {
 public:
  // Keeps Error, Warn and Info but not Debug or Trace, and any target beginning with "tovi", so
  // "tovi_next::agent::agent_loop" passes and "elsewhere" does not.
  bool enabled(LogLevel level, std::string_view target) const override {
    return level <= LogLevel::Info && target.starts_with("tovi");
  }
  void write(const LogEvent& event) override {
    std::string line = std::string(log_level_name(event.level)) + " " + std::string(event.target) + " " +
                       std::string(event.message);
    for (const LogField& field : event.fields) {
      line += " " + std::string(field.name) + "=";
      // A string field is appended as it is and a number through `std::to_string`, so `retries=2`
      // and `n=7` print alike.
      std::visit([&](const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>) line += v;
        else line += std::to_string(v);
      }, field.value.get());
    }
    lines.push_back(line);
  }
  std::vector<std::string> lines;
};

TEST(Log, EventsGoNowhereUntilASinkIsInstalledThenOnlyToTheFirst) {
  // Only in a process where no sink has been installed yet can the drop be seen.
  if (installed_log_sink() == nullptr) {
    // Before installation every event is dropped.
    EXPECT_FALSE(log_enabled(LogLevel::Error, "tovi"));
    log_event(LogLevel::Error, "tovi", "dropped");
  }
  static RecordingSink sink;  // lives for the rest of the process, as an installed sink must
  ASSERT_TRUE(install_log_sink(&sink));
  RecordingSink other;
  // A second install fails and leaves the first sink in place.
  EXPECT_FALSE(install_log_sink(&other));
  EXPECT_EQ(installed_log_sink(), &sink);

  std::string session = "s-1";
  log_event(LogLevel::Info, "tovi_next::agent::agent_loop", "Starting agent execution loop",
            {{"session_id", session}});
  log_event(LogLevel::Warn, "tovi", "Retrying", {{"retries", 2}, {"next_phase", "Recover"}, {"n", uint32_t{7}}});
  // Dropped by its level; the next event is dropped by its target, so the sink sees just two
  // lines.
  log_event(LogLevel::Debug, "tovi", "too verbose");
  log_event(LogLevel::Error, "elsewhere", "other target");
  EXPECT_TRUE(log_enabled(LogLevel::Info, "tovi"));
  EXPECT_FALSE(log_enabled(LogLevel::Trace, "tovi"));
  EXPECT_EQ(sink.lines, (std::vector<std::string>{
                            "INFO tovi_next::agent::agent_loop Starting agent execution loop session_id=s-1",
                            "WARN tovi Retrying retries=2 next_phase=Recover n=7",
                        }));
}

}  // namespace
}  // namespace tovi
