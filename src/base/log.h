// Structured log events: a level, a target, a message and named fields.
//
// Core code emits events through `log_event`; nothing is written until a sink has been installed
// (the host turns logging on once per process). Until then every event is dropped after one atomic
// load, so emitting costs next to nothing. The sink, once installed, serves every thread for the
// rest of the process and is never removed or destroyed.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tovi {

// Most severe first; a filter that lets a level through lets every more severe level through.
enum class LogLevel : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view log_level_name(LogLevel level);

// The value of one field: a text, a signed or unsigned integer, a float or a truth value.
// Texts are borrowed for the duration of the call that emits the event.
class LogValue {
 public:
  using Variant = std::variant<std::string_view, int64_t, uint64_t, double, bool>;

  LogValue(std::string_view text) : v_(text) {}  // NOLINT: implicit by design
  LogValue(const char* text) : v_(std::string_view(text)) {}  // NOLINT
  LogValue(const std::string& text) : v_(std::string_view(text)) {}  // NOLINT
  LogValue(bool flag) : v_(flag) {}  // NOLINT
  LogValue(double number) : v_(number) {}  // NOLINT
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  LogValue(I number)  // NOLINT
      : v_(from_integer(number)) {}

  const Variant& get() const { return v_; }

 private:
  template <std::integral I>
  static Variant from_integer(I number) {
    if constexpr (std::is_signed_v<I>) return static_cast<int64_t>(number);
    else return static_cast<uint64_t>(number);
  }

  Variant v_;
};

struct LogField {
  std::string_view name;
  LogValue value;
};

struct LogEvent {
  LogLevel level;
  std::string_view target;
  std::string_view message;
  std::span<const LogField> fields;
};

// Where events go once logging is on. Both operations may be called from any thread at once.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual bool enabled(LogLevel level, std::string_view target) const = 0;
  virtual void write(const LogEvent& event) = 0;
};

// Installs the process-wide sink. Exactly one call ever succeeds (true); the sink must then stay
// alive for the rest of the process. A later call installs nothing and returns false.
bool install_log_sink(LogSink* sink);

// The installed sink, or null while logging is off.
LogSink* installed_log_sink();

// True when an event of this level and target would be written.
bool log_enabled(LogLevel level, std::string_view target);

// Emits one event; it is dropped unless a sink is installed and lets it through.
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

}  // namespace tovi
