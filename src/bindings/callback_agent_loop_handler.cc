/*
 * Passes each request to the host handler and returns its reply, or its failure text in its place.
 */
#include "bindings/callback_agent_loop_handler.h"

namespace tovi::bindings {

std::string CallbackAgentLoopHandler::run(std::string request) {
  Result<std::string> reply = handler_->run(request);
  if (!reply) return reply.error();
  return std::move(reply).value();
}

}  // namespace tovi::bindings
