/*
 * Keeps one process-wide sink pointer, set at most once by compare-exchange from null; every emit
 * loads it with acquire order, asks the sink's filter, and only then builds the event over the
 * caller's fields.
 */
#include "base/log.h"

#include <atomic>

namespace tovi {
namespace {

// Never reset: the sink lives until the process ends.
std::atomic<LogSink*> g_sink{nullptr};

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  return "TRACE";
}

bool install_log_sink(LogSink* sink) {
  LogSink* expected = nullptr;
  // Succeeds only while the pointer is still null; acquire-release pairs with the acquire loads,
  // so a thread that sees the sink sees it fully built.
  return g_sink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel);
}

LogSink* installed_log_sink() { return g_sink.load(std::memory_order_acquire); }

bool log_enabled(LogLevel level, std::string_view target) {
  LogSink* sink = installed_log_sink();
  return sink != nullptr && sink->enabled(level, target);
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  LogSink* sink = installed_log_sink();
  if (sink == nullptr || !sink->enabled(level, target)) return;
  sink->write(LogEvent{level, target, message, std::span<const LogField>(fields.begin(), fields.size())});
}

}  // namespace tovi
