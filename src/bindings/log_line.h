// The line format of the log output: one line per event,
//   2025-01-02T03:04:05.678901Z  INFO target: message field=value other="text"
// time stamp (UTC, microseconds), level right-aligned to five characters, target, message, then
// the fields as name=value in the order given. Text field values are quoted; control characters in
// texts are escaped so that an event always stays on one line. With colour, the time stamp and
// target are dimmed, the level is coloured by severity and field names are in italics.
#pragma once

#include <string>

#include "base/log.h"
#include "base/time_ns.h"

namespace tovi::bindings {

// The line of one event at `time_ns`, ending with a line feed.
std::string format_log_line(const LogEvent& event, u128 time_ns, bool color);

// "2025-01-02T03:04:05.678901Z".
std::string format_log_time(u128 time_ns);

}  // namespace tovi::bindings
