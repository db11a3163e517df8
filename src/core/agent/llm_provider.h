// The model-provider interface: how the agent reaches a language model.
//
// The library holds no model of its own; a provider is supplied by the host (or by a test). The
// built-in loop asks it for one answer per iteration with the whole conversation and the offered
// tools. Every failure comes back as an `LlmError` value. A provider is used from one thread at a
// time (its agent's worker); the "asynchronous" operations are plain blocking calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/message/llm_message.h"

namespace tovi::core {

// One tool offered to the model: its name and optional description (no parameter schema).
struct LlmToolSpec {
  std::string name;
  std::optional<std::string> description;
};

// Token counts of one model call; a usage whose three counts are absent is still a usage.
struct LlmUsage {
  std::optional<uint32_t> prompt_tokens;
  std::optional<uint32_t> completion_tokens;
  std::optional<uint32_t> total_tokens;
};

// The model's answer. Each tool call is one text holding a JSON object of the form
// {"id": ..., "function": {"name": ..., "arguments": ...}}; texts that do not read as JSON are
// dropped by the loop.
struct LlmResponse {
  std::string content;
  std::optional<LlmUsage> usage;
  std::vector<std::string> tool_calls;
  std::string model;
  std::optional<std::string> finish_reason;
};

// The failure of a provider operation: a configuration error or a provider error, each with one
// text. `display()` is the shown form: "Config error: {}" or "Provider error: {}".
struct LlmError {
  enum class Kind : uint8_t { Config, Provider };

  Kind kind = Kind::Provider;
  std::string message;

  static LlmError config(std::string message) { return LlmError{Kind::Config, std::move(message)}; }
  static LlmError provider(std::string message) { return LlmError{Kind::Provider, std::move(message)}; }

  std::string display() const;
};

// A response or an `LlmError`. (Kept as two plain members rather than a variant: T is a small
// default-constructible record, and this shape keeps GCC's uninitialised-use analysis quiet.)
template <typename T>
class [[nodiscard]] LlmResult {
 public:
  LlmResult(T value) : ok_(true), value_(std::move(value)) {}        // NOLINT: implicit by design
  LlmResult(LlmError error) : ok_(false), error_(std::move(error)) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  const LlmError& error() const { return error_; }

 private:
  bool ok_;
  T value_{};
  LlmError error_{};
};

// One item of a response stream: a piece of answer text, or an error.
using LlmStreamItem = std::variant<std::string, LlmError>;

// A response stream. Nothing in the agent core reads one.
class LlmStream {
 public:
  virtual ~LlmStream() = default;
  // The next item, or nothing when the stream has ended.
  virtual std::optional<LlmStreamItem> next() = 0;
  // A lower bound and an optional upper bound on the number of items still to come.
  virtual std::pair<uint64_t, std::optional<uint64_t>> size_hint() const = 0;
};

// A stream that has already ended (size hint 0, 0).
std::unique_ptr<LlmStream> make_ended_llm_stream();

class LlmProvider {
 public:
  virtual ~LlmProvider() = default;

  // One answer to the conversation, without tools.
  virtual LlmResult<LlmResponse> complete(const std::vector<LlmMessage>& messages) = 0;
  // A stream of the answer to the conversation.
  virtual LlmResult<std::unique_ptr<LlmStream>> stream(const std::vector<LlmMessage>& messages) = 0;
  // One answer to the conversation with the tools offered: the built-in loop's model call.
  virtual LlmResult<LlmResponse> complete_with_tools(const std::vector<LlmMessage>& messages,
                                                     const std::vector<LlmToolSpec>& tools) = 0;
  virtual std::string name() const = 0;
  virtual std::vector<std::string> models() const = 0;
};

}  // namespace tovi::core
