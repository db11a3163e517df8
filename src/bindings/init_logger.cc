/*
 * Turns the `level` argument and the environment into a log filter and a colour choice, and
 * installs a console sink that writes each event as one whole line. build_logger_setup only works
 * on the values it is given; init_logger feeds it the real environment, prints its warnings, then
 * installs the sink when none is installed yet.
 */
#include "bindings/init_logger.h"

#include <memory>

#include "base/env.h"
#include "base/time_ns.h"
#include "bindings/log_line.h"

namespace tovi::bindings {
namespace {

// The directives of `TOVI_LOG` when every item is valid; nothing otherwise.
std::optional<std::vector<LogDirective>> strict_directives(std::string_view list) {
  // Strict: one bad item discards the whole list, so the caller falls back to `level`. An empty
  // list yields an empty vector rather than nothing, so a set but empty `TOVI_LOG` wins with a
  // filter that lets nothing through.
  std::vector<LogDirective> directives;
  for (std::string_view item : split_directive_list(list)) {
    Result<LogDirective> directive = LogFilter::parse_directive(item);
    if (!directive) return std::nullopt;
    directives.push_back(std::move(directive).value());
  }
  return directives;
}

// Writes the text in one piece under the stream's lock, so lines of different threads never mix.
void write_whole(FILE* out, std::string_view text) {
  flockfile(out);
  fwrite_unlocked(text.data(), 1, text.size(), out);
  fflush_unlocked(out);
  funlockfile(out);
}

}  // namespace

LoggerSetup build_logger_setup(std::string_view level, const std::optional<std::string>& tovi_log,
                               const std::optional<std::string>& no_color) {
  LoggerSetup setup;
  // Colour is off only when NO_COLOR is present and not empty; NO_COLOR set to "" keeps it on.
  setup.color = !no_color.has_value() || no_color->empty();
  if (tovi_log) {
    if (auto directives = strict_directives(*tovi_log)) {
      setup.filter = LogFilter(std::move(*directives));
      return setup;
    }
  }
  std::vector<LogDirective> directives;
  for (std::string_view item : split_directive_list(level)) {
    Result<LogDirective> directive = LogFilter::parse_directive(item);
    if (directive) {
      directives.push_back(std::move(directive).value());
    } else {
      setup.warnings.push_back("ignoring `" + std::string(item) + "`: " + directive.error());
    }
  }
  // Lenient fallback: "info,bogus" keeps info and warns about `bogus`; "bogus" alone leaves
  // nothing, so a bare error level (1) is used.
  if (directives.empty()) directives.push_back(LogDirective{std::nullopt, 1});
  setup.filter = LogFilter(std::move(directives));
  return setup;
}

void ConsoleLogger::write(const LogEvent& event) {
  write_whole(out_, format_log_line(event, now_ns(), color_));
}

bool init_logger(std::string_view level) {
  LoggerSetup setup = build_logger_setup(level, env_text("TOVI_LOG"), env_text("NO_COLOR"));
  for (const std::string& warning : setup.warnings) write_whole(stderr, warning + "\n");
  if (installed_log_sink() != nullptr) return false;
  // Never deleted once installed: it must outlive every thread that may still log.
  auto logger = std::make_unique<ConsoleLogger>(std::move(setup.filter), setup.color, stdout);
  // The unique_ptr frees the logger when install_log_sink refuses it; ownership is given up only
  // once it is installed.
  if (!install_log_sink(logger.get())) return false;
  logger.release();
  return true;
}

}  // namespace tovi::bindings
