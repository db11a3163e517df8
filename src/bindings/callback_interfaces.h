// The library-side form of the host's five callback interfaces.
//
// The host implements them; the library reaches each host object through a proxy (see
// callback_proxy.h) and presents it to the core through an adapter. Every operation gives its
// result or a failure text ("Callback interface method returned unexpected error" or
// "Callback interface failure: {}"); a failed operation changes nothing else, and the next call
// goes to the host again. Operations are called on agent worker threads, one at a time per agent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bindings/records.h"

namespace tovi::bindings {

class ToviLlmHandler {
 public:
  virtual ~ToviLlmHandler() = default;
  // The model's reply text to the conversation (messages JSON) with the tools offered (tools JSON).
  virtual Result<std::string> complete(std::string_view model, std::string_view messages_json,
                                       std::string_view tools_json) = 0;
};

class ToviToolHandler {
 public:
  virtual ~ToviToolHandler() = default;
  // The result text of one call of the host's tool `tool_name`.
  virtual Result<std::string> execute(std::string_view tool_name, std::string_view arguments_json,
                                      std::string_view agent_dir, std::string_view workspace_dir,
                                      std::string_view sessions_dir) = 0;
};

class ToviMemoryHandler {
 public:
  virtual ~ToviMemoryHandler() = default;
  virtual Status record(std::string_view memory_name, std::string_view key, std::string_view user_message,
                        std::string_view assistant_reply) = 0;
  virtual Result<std::vector<ToviMemoryEntry>> recall(std::string_view memory_name, std::string_view key,
                                                      std::string_view query, uint32_t limit) = 0;
  virtual Status flush(std::string_view memory_name, std::string_view key) = 0;
  virtual Status consolidate(std::string_view memory_name, std::string_view key) = 0;
};

class ToviStepHandler {
 public:
  virtual ~ToviStepHandler() = default;
  virtual Status on_step(const ToviExecutionStep& step) = 0;
};

class ToviAgentLoopHandler {
 public:
  virtual ~ToviAgentLoopHandler() = default;
  // The host loop's reply JSON to one turn's request JSON.
  virtual Result<std::string> run(std::string_view request_json) = 0;
};

}  // namespace tovi::bindings
