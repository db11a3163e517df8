// The host's `ToviAgentLoopHandler` behind the core's `AgentLoopHandler`: the request text goes
// to the host and its reply comes back unchanged. A failed host call gives its failure text as the
// reply, which the host-driven loop then takes as the turn's answer.
#pragma once

#include <memory>
#include <string>

#include "bindings/callback_interfaces.h"
#include "core/agent/agent_loop.h"

namespace tovi::bindings {

class CallbackAgentLoopHandler final : public core::AgentLoopHandler {
 public:
  explicit CallbackAgentLoopHandler(std::shared_ptr<ToviAgentLoopHandler> handler) : handler_(std::move(handler)) {}

  std::string run(std::string request) override;

 private:
  std::shared_ptr<ToviAgentLoopHandler> handler_;
};

}  // namespace tovi::bindings
