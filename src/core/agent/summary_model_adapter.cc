/*
 * Wraps the prompt in a single user message for the provider and passes back either the reply's
 * content or the provider's error text.
 */
#include "core/agent/summary_model_adapter.h"

#include <vector>

namespace tovi::core {

Result<std::string> ProviderSummaryModel::complete(std::string_view prompt) {
  std::vector<LlmMessage> messages{LlmMessage{Role::User, std::string(prompt), std::nullopt}};
  LlmResult<LlmResponse> reply = provider_.complete(messages);
  if (!reply.ok()) return fail(reply.error().display());
  return std::move(reply).value().content;
}

}  // namespace tovi::core
