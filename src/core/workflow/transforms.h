// Transforms: named JSON-to-JSON steps. A task's input_transform reshapes the node input before the
// prompt is rendered, its output_transform reshapes the runner's output, and a transform node
// produces its output with one. The runtime looks them up by id (RunDriver::apply_transform).
//
// Built in: "identity" (a copy of the input) and "extract_content" (the "content" member of an
// object, else a copy of the input).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/result.h"
#include "core/workflow/workflow_run_state.h"
#include "json/value.h"

namespace tovi::core {

class WorkflowTransform {
 public:
  virtual ~WorkflowTransform() = default;

  // The transformed value, or an error text that fails the step using the transform. Both
  // arguments are borrowed for the call only. Called on the workflow worker's thread only.
  virtual Result<json::Value> apply(const json::Value& input, const WorkflowContext& context) const = 0;
};

// Registered transforms by id, in ascending byte order; ids match exactly.
using TransformMap = std::map<std::string, std::shared_ptr<WorkflowTransform>, std::less<>>;

// "identity": a deep copy of the input, whatever its kind. Ignores the context; never fails.
class IdentityTransform final : public WorkflowTransform {
 public:
  Result<json::Value> apply(const json::Value& input, const WorkflowContext& context) const override;
};

// "extract_content": for an object with an own member named exactly "content", a copy of that
// member's value (null included); for anything else a copy of the whole input. Ignores the
// context; never fails.
class ExtractContentTransform final : public WorkflowTransform {
 public:
  Result<json::Value> apply(const json::Value& input, const WorkflowContext& context) const override;
};

inline constexpr const char* kIdentityTransformId = "identity";
inline constexpr const char* kExtractContentTransformId = "extract_content";

}  // namespace tovi::core
