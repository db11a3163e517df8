/*
 * The two built-in transforms return copies; extract_content falls back to the whole input
 * whenever find locates no "content" member.
 */
#include "core/workflow/transforms.h"

namespace tovi::core {

Result<json::Value> IdentityTransform::apply(const json::Value& input, const WorkflowContext& /*context*/) const {
  return input;
}

Result<json::Value> ExtractContentTransform::apply(const json::Value& input,
                                                   const WorkflowContext& /*context*/) const {
  if (const json::Value* content = input.find("content")) return *content;
  return input;
}

}  // namespace tovi::core
