// A host tool: the host's `ToviToolHandler` behind the core's `Tool`.
//
// The arguments go to the host as compact JSON (object members in ascending key order, a string
// in its quoted form), with the run's agent folder, current task workspace and sessions folder as
// texts. The host's reply is the tool's result; a failed host call gives its failure text as the
// result instead, so the tool never fails. All host tools of one agent share one handler.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "bindings/callback_interfaces.h"
#include "core/tooling/tool.h"
#include "json/value.h"

namespace tovi::bindings {

class CallbackTool final : public core::Tool {
 public:
  CallbackTool(std::string name, std::string description, json::Value parameters,
               std::shared_ptr<ToviToolHandler> handler)
      : name_(std::move(name)),
        description_(std::move(description)),
        parameters_(std::move(parameters)),
        handler_(std::move(handler)) {}

  std::string_view name() const override { return name_; }
  std::string_view description() const override { return description_; }
  json::Value parameters() const override { return parameters_; }
  std::string execute(const json::Value& arguments, const core::ToolContext& context) const override;

 private:
  std::string name_;
  std::string description_;
  json::Value parameters_;
  std::shared_ptr<ToviToolHandler> handler_;
};

}  // namespace tovi::bindings
