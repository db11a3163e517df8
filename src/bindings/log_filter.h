// The directive filter of the log output.
//
// A directive list is a text of comma-separated items; empty items are skipped. An item is a level
// ("trace", "debug", "info", "warn", "error" or "off", in any letter case), which applies to every
// target, or `target=level`, which applies to that target and the targets below it ("a::b" covers
// "a::b" and "a::b::c"). For an event, the matching target directive with the longest target wins
// (the later one among equals); without one, the last bare level applies; without that, the event
// is dropped. A filter with no directives lets nothing through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"

namespace tovi::bindings {

// How verbose a directive is: 0 lets nothing through, 1 (error) up to 5 (trace).
using LevelFilter = uint8_t;

struct LogDirective {
  std::optional<std::string> target;  // absent: every target
  LevelFilter level = 0;
};

class LogFilter {
 public:
  LogFilter() = default;
  explicit LogFilter(std::vector<LogDirective> directives) : directives_(std::move(directives)) {}

  // One item (already split at ','); fails with a text saying what is wrong.
  static Result<LogDirective> parse_directive(std::string_view item);

  bool enabled(LogLevel level, std::string_view target) const;
  const std::vector<LogDirective>& directives() const { return directives_; }

 private:
  std::vector<LogDirective> directives_;
};

// The non-empty items of a directive list, each trimmed of white space.
std::vector<std::string_view> split_directive_list(std::string_view list);

}  // namespace tovi::bindings
