// What the summary store needs of a language model: one user prompt in, the reply's text out.
//
// The memory layer does not know the agent's model-provider interface (the agent core sits
// above it); a caller that wants model-built summaries adapts its provider to this interface:
// send one message with the user role, the prompt as content and no tool-call id, and answer
// the reply's content, or the model error's shown text ("Config error: ..." or
// "Provider error: ...") as the failure.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tovi::core {

class SummaryModel {
 public:
  virtual ~SummaryModel() = default;
  virtual Result<std::string> complete(std::string_view prompt) = 0;
};

}  // namespace tovi::core
