/*
 * Parses directive lists into LogFilter rules and decides for each event whether it passes.
 * split_directive_list cuts a list at commas and trims it, parse_directive reads each item, and
 * enabled scans every directive per event, picking the longest matching target before falling back
 * to a bare level.
 */
#include "bindings/log_filter.h"

#include "base/white_space.h"

namespace tovi::bindings {
namespace {

constexpr std::string_view kLevelChoices =
    "expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\"";

// Case-insensitive, numbered 0 to 5 by verbosity: "WARN" gives 2.
std::optional<LevelFilter> parse_level(std::string_view text) {
  std::string lower = ascii_lowercase(text);
  if (lower == "off") return 0;
  if (lower == "error") return 1;
  if (lower == "warn") return 2;
  if (lower == "info") return 3;
  if (lower == "debug") return 4;
  if (lower == "trace") return 5;
  return std::nullopt;
}

// True when `target` is `prefix` or lies below it.
bool covers(std::string_view prefix, std::string_view target) {
  // Whole path segments only: prefix "a::b" covers "a::b::c" but not "a::bc", whose remainder "c"
  // does not start with "::".
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

std::vector<std::string_view> split_directive_list(std::string_view list) {
  std::vector<std::string_view> items;
  while (true) {
    size_t comma = list.find(',');
    // The items are views into `list` and stay valid only while the caller's text does. " a , ,b"
    // gives "a" and "b"; an empty list gives none.
    std::string_view item = trim_white_space(list.substr(0, comma));
    if (!item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return items;
}

Result<LogDirective> LogFilter::parse_directive(std::string_view item) {
  // Split at the first '=', so any later '=' ends up in the level text and fails as an unknown
  // level.
  size_t eq = item.find('=');
  if (eq == std::string_view::npos) {
    std::optional<LevelFilter> level = parse_level(item);
    if (!level) {
      return fail("invalid filter directive: not a level, " + std::string(kLevelChoices) + ", or `target=level`");
    }
    return LogDirective{std::nullopt, *level};
  }
  std::string_view target = trim_white_space(item.substr(0, eq));
  std::string_view level_text = trim_white_space(item.substr(eq + 1));
  if (target.empty()) return fail("invalid filter directive: missing target before `=`");
  std::optional<LevelFilter> level = parse_level(level_text);
  if (!level) {
    return fail("invalid filter directive: unknown level `" + std::string(level_text) + "`, " +
                std::string(kLevelChoices));
  }
  return LogDirective{std::string(target), *level};
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  const LogDirective* best = nullptr;
  const LogDirective* any_target = nullptr;
  for (const LogDirective& directive : directives_) {
    if (!directive.target) {
      any_target = &directive;
    } else if (covers(*directive.target, target) &&
               (best == nullptr || directive.target->size() >= best->target->size())) {
      best = &directive;
    }
  }
  if (best == nullptr) best = any_target;
  // An event passes when its level, as a number, is at most the chosen directive's; when no
  // directive is chosen it never passes.
  return best != nullptr && static_cast<LevelFilter>(level) <= best->level;
}

}  // namespace tovi::bindings
