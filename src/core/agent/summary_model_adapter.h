// Lets the summary memory store use the agent's model provider.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "core/agent/llm_provider.h"
#include "core/memory/summary_model.h"

namespace tovi::core {

// Sends the prompt as one user message (no tool-call id) through `LlmProvider::complete` and
// answers the reply's content; a model error fails with its shown text. The provider must
// outlive the adapter.
class ProviderSummaryModel final : public SummaryModel {
 public:
  explicit ProviderSummaryModel(LlmProvider& provider) : provider_(provider) {}

  Result<std::string> complete(std::string_view prompt) override;

 private:
  LlmProvider& provider_;
};

}  // namespace tovi::core
