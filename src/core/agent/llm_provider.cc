/*
 * Supplies the displayed form of provider errors and a stream that yields nothing.
 */
#include "core/agent/llm_provider.h"

namespace tovi::core {
namespace {

class EndedLlmStream final : public LlmStream {
 public:
  std::optional<LlmStreamItem> next() override { return std::nullopt; }
  std::pair<uint64_t, std::optional<uint64_t>> size_hint() const override { return {0, 0}; }
};

}  // namespace

std::string LlmError::display() const {
  // Any kind other than Config is shown with the provider prefix.
  return (kind == Kind::Config ? "Config error: " : "Provider error: ") + message;
}

std::unique_ptr<LlmStream> make_ended_llm_stream() { return std::make_unique<EndedLlmStream>(); }

}  // namespace tovi::core
