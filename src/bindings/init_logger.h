// The logging initialiser: builds the process-wide log output from `TOVI_LOG` or the `level`
// argument and installs it once.
//
// `TOVI_LOG` wins when it is set (as valid UTF-8) and every item in it is a valid directive; an
// empty value lets nothing through. Otherwise `level` is read leniently: each bad item is reported
// on standard error as "ignoring `{item}`: {reason}" and skipped; when nothing remains, only errors
// are written. Colour is on unless `NO_COLOR` is set and not empty. The first call installs the
// output for the rest of the process; later calls build theirs (reporting bad items again) and drop
// it. The output is never destroyed, so workers may log while the process exits.
#pragma once

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "bindings/log_filter.h"

namespace tovi::bindings {

// What one call to init_logger builds.
struct LoggerSetup {
  LogFilter filter;
  bool color = true;
  std::vector<std::string> warnings;  // the "ignoring ..." lines, without line feeds
};

// Builds the setup from the `level` argument and the two variables (absent when not set as valid
// UTF-8).
LoggerSetup build_logger_setup(std::string_view level, const std::optional<std::string>& tovi_log,
                               const std::optional<std::string>& no_color);

// Writes one line per event that its filter lets through, whole, under the stream's lock.
class ConsoleLogger final : public LogSink {
 public:
  ConsoleLogger(LogFilter filter, bool color, FILE* out) : filter_(std::move(filter)), color_(color), out_(out) {}

  bool enabled(LogLevel level, std::string_view target) const override { return filter_.enabled(level, target); }
  void write(const LogEvent& event) override;

 private:
  LogFilter filter_;
  bool color_;
  FILE* out_;
};

// Reads the environment, reports bad `level` items on standard error and installs the output when
// none is installed yet. Returns true when this call installed it.
bool init_logger(std::string_view level);

}  // namespace tovi::bindings
