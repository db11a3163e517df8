// The log output: directive filter, the choice between TOVI_LOG and the level argument, colour,
// and the line format.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "bindings/init_logger.h"
#include "bindings/log_filter.h"
#include "bindings/log_line.h"

namespace tovi::bindings {
namespace {

// The target used by most cases. Its parents, such as tovi_next::agent, are matched by target
// directives.
constexpr std::string_view kLoop = "tovi_next::agent::agent_loop";

// Which of the five levels pass for `target`, as a string like "EWI--" (error, warn, info, debug,
// trace).
std::string passing(const LogFilter& filter, std::string_view target = kLoop) {
  std::string out;
  const char letters[] = "EWIDT";
  // Levels 1 to 5 map to letters[level - 1]. For example, Info is level 3 and shows as 'I', and a
  // blocked level shows as '-'.
  for (int level = 1; level <= 5; ++level) {
    out += filter.enabled(static_cast<LogLevel>(level), target) ? letters[level - 1] : '-';
  }
  return out;
}

// Defaults mean neither TOVI_LOG nor NO_COLOR is set. Each case passes its values straight to
// build_logger_setup.
LoggerSetup setup(std::string_view level, std::optional<std::string> tovi_log = std::nullopt,
                  std::optional<std::string> no_color = std::nullopt) {
  return build_logger_setup(level, tovi_log, no_color);
}

TEST(LoggerSetup, ChoosesTheFilterAsTheInitialiserDescribes) {
  // The rules the table fixes: a set TOVI_LOG, even an empty one, replaces the level argument
  // unless one of its items is bad. An empty level argument lets only errors through. The most
  // specific target wins, and a later duplicate target wins. Without a bare level, targets not
  // named get nothing.
  struct Case {
    const char* level;
    std::optional<std::string> tovi_log;
    const char* passes;  // for the agent loop's target
    const char* other;   // for another target
    size_t warnings;
  } cases[] = {
      {"info", std::nullopt, "EWI--", "EWI--", 0},
      {"error", "debug", "EWID-", "EWID-", 0},
      {"debug", "info,loud", "EWID-", "EWID-", 0},  // one bad item: the whole variable is ignored, silently
      {"trace", "", "-----", "-----", 0},           // empty TOVI_LOG: nothing passes
      {"trace", " , ", "-----", "-----", 0},
      {"", std::nullopt, "E----", "E----", 0},
      {"info,,warn", std::nullopt, "EW---", "EW---", 0},  // the later bare level wins
      {"loud", std::nullopt, "E----", "E----", 1},
      {"warn,loud,=info", std::nullopt, "EW---", "EW---", 2},
      {"off", std::nullopt, "-----", "-----", 0},
      {"error,tovi_next::agent=trace", std::nullopt, "EWIDT", "E----", 0},
      {"TRACE", "tovi_next::agent::agent_loop=info", "EWI--", "-----", 0},
      {"info,tovi_next::agent=off,tovi_next::agent::agent_loop=warn", std::nullopt, "EW---", "EWI--", 0},
      {"tovi_next::agent=debug,tovi_next::agent=error", std::nullopt, "E----", "-----", 0},
      {"tovi_next::age=trace", std::nullopt, "-----", "-----", 0},  // a target covers only whole path segments
  };
  for (const auto& c : cases) {
    LoggerSetup s = setup(c.level, c.tovi_log);
    // The failure message shows the level argument and TOVI_LOG, or "(unset)", so a failing row
    // can be found.
    EXPECT_EQ(passing(s.filter), c.passes) << c.level << " / " << c.tovi_log.value_or("(unset)");
    EXPECT_EQ(passing(s.filter, "tovi::other"), c.other) << c.level;
    EXPECT_EQ(s.warnings.size(), c.warnings) << c.level;
  }
}

TEST(LoggerSetup, ReportsEachBadItemOfTheLevelArgument) {
  // Four items give three warnings. " info " is trimmed and accepted, which is why the filter ends
  // as EWI--. "a=b=c" splits at the first `=`, leaving the level `b=c`.
  LoggerSetup s = setup("loud, info ,=debug,a=b=c");
  ASSERT_EQ(s.warnings.size(), 3u);
  EXPECT_EQ(s.warnings[0],
            "ignoring `loud`: invalid filter directive: not a level, expected one of \"off\", \"error\", \"warn\", "
            "\"info\", \"debug\", \"trace\", or `target=level`");
  EXPECT_EQ(s.warnings[1], "ignoring `=debug`: invalid filter directive: missing target before `=`");
  EXPECT_EQ(s.warnings[2],
            "ignoring `a=b=c`: invalid filter directive: unknown level `b=c`, expected one of \"off\", \"error\", "
            "\"warn\", \"info\", \"debug\", \"trace\"");
  EXPECT_EQ(passing(s.filter), "EWI--");
}

// An empty NO_COLOR counts as unset, so colour stays on.
TEST(LoggerSetup, ColourIsOffOnlyWhenNoColorIsSetAndNotEmpty) {
  EXPECT_TRUE(setup("info").color);
  EXPECT_TRUE(setup("info", std::nullopt, "").color);
  EXPECT_FALSE(setup("info", std::nullopt, "1").color);
}

TEST(LogLine, PlainLineHasTimeLevelTargetMessageAndFields) {
  LogField fields[] = {{"session_id", "chat \"1\"\n"}, {"iteration", 0}, {"retries", uint64_t{2}},
                       {"score", 0.5}, {"ok", true}};
  LogEvent event{LogLevel::Info, kLoop, "Agent loop step", fields};
  // Time is in nanoseconds since the epoch. The 123456789 ns part prints as .123456, truncated to
  // microseconds rather than rounded.
  u128 time = static_cast<u128>(1700000000) * 1000000000u + 123456789u;
  // The level is right-aligned to five characters, hence two spaces before INFO and none before
  // ERROR. String fields are quoted and escaped, while numbers and booleans are printed bare.
  EXPECT_EQ(format_log_line(event, time, false),
            "2023-11-14T22:13:20.123456Z  INFO tovi_next::agent::agent_loop: Agent loop step "
            "session_id=\"chat \\\"1\\\"\\n\" iteration=0 retries=2 score=0.5 ok=true\n");
  LogEvent bare{LogLevel::Error, "t", "line\nbreak", {}};
  // A newline in the message is escaped, so one event always makes one line.
  EXPECT_EQ(format_log_line(bare, 0, false), "1970-01-01T00:00:00.000000Z ERROR t: line\\nbreak\n");
}

TEST(LogLine, ColouredLineStylesEachPart) {
  LogField fields[] = {{"reason", "x"}};
  LogEvent event{LogLevel::Warn, "t", "Stopping", fields};
  // The ANSI codes used are dim (2) for the time, target and `=`, yellow (33) for WARN, and italic
  // (3) for field names. The field value is unstyled, and level padding sits outside the escape.
  EXPECT_EQ(format_log_line(event, 0, true),
            "\x1b[2m1970-01-01T00:00:00.000000Z\x1b[0m  \x1b[33mWARN\x1b[0m \x1b[2mt:\x1b[0m Stopping "
            "\x1b[3mreason\x1b[0m\x1b[2m=\x1b[0m\"x\"\n");
}

TEST(ConsoleLogger, WritesOnlyWhatTheFilterLetsThrough) {
  // The temporary file is the sink that the logger writes to, read back below.
  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  ConsoleLogger logger(setup("warn").filter, false, out);
  EXPECT_FALSE(logger.enabled(LogLevel::Info, "t"));
  EXPECT_TRUE(logger.enabled(LogLevel::Warn, "t"));
  logger.write(LogEvent{LogLevel::Warn, "t", "first", {}});
  logger.write(LogEvent{LogLevel::Error, "t", "second", {}});
  // Writing leaves the position at the end, so the file is rewound before it is read.
  std::rewind(out);
  char text[256] = {};
  // At most 255 bytes are read, and the string is built from n, not from a terminator.
  size_t n = std::fread(text, 1, sizeof text - 1, out);
  std::fclose(out);
  std::string written(text, n);
  // The leading space checks the padding of WARN.
  EXPECT_NE(written.find(" WARN t: first\n"), std::string::npos);
  EXPECT_NE(written.find("ERROR t: second\n"), std::string::npos);
}

}  // namespace
}  // namespace tovi::bindings
