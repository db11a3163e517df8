// Host proxies: the library-side object for one host callback object.
//
// A proxy holds the host's `FfiCallbackHandle` and nothing else. Each operation calls the
// interface's registered table (read at the time of the call) synchronously on the calling
// thread, with fresh argument buffers that the host owns from the call on, and reads the host's
// status:
// - 0: the result (a text result is the buffer's bytes, made valid UTF-8; an untouched result
//   buffer is the empty text);
// - 1: "Callback interface method returned unexpected error", error_buf released unread;
// - 2 or any other code: "Callback interface failure: {}" with error_buf's bytes as the message;
// - a result that cannot be read (a broken buffer, a reading error): "Callback interface
//   failure: {}" with the reading error's text.
// An interface whose table was never registered fails every call with a text saying so.
//
// Proxies are held through shared pointers; when the last holder goes, the handle is given back
// once through the table's free entry (see host_call.h for when and on which thread). Clone
// (slot 1) is never called.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bindings/callback_interfaces.h"
#include "bindings/callback_tables.h"
#include "bindings/ffi_types.h"
#include "bindings/host_call.h"

namespace tovi::bindings {

inline constexpr std::string_view kCallbackUnexpectedErrorText = "Callback interface method returned unexpected error";

// "Callback interface failure: {message}".
std::string callback_failure_text(std::string_view message);

// The failure of a call through an interface whose table was never registered.
std::string unregistered_table_text(std::string_view interface_name);

// The handle and its release, for one interface's table type.
template <typename Table>
class CallbackProxy {
 public:
  explicit CallbackProxy(FfiCallbackHandle handle) : handle_(handle) {}
  ~CallbackProxy() {
    if (!forgotten_) release_host_handle(&release_through_table, handle_);
  }
  CallbackProxy(const CallbackProxy&) = delete;
  CallbackProxy& operator=(const CallbackProxy&) = delete;

  FfiCallbackHandle handle() const { return handle_; }

  // Whether the interface has a registered table, so that the handle can be given back.
  static bool table_registered() { return registered_callback_table<Table>() != nullptr; }

  // The handle stays with the host: it is never released through this proxy.
  void forget() { forgotten_ = true; }

 protected:
  const Table* table() const { return registered_callback_table<Table>(); }

 private:
  // A release when no table was ever registered is skipped: there is nothing to call.
  static void release_through_table(uint64_t handle) {
    if (const Table* table = registered_callback_table<Table>()) table->free(handle);
  }

  FfiCallbackHandle handle_;
  bool forgotten_ = false;
};

class LlmHandlerProxy final : public ToviLlmHandler, public CallbackProxy<ToviLlmHandlerVTable> {
 public:
  using CallbackProxy::CallbackProxy;
  Result<std::string> complete(std::string_view model, std::string_view messages_json,
                               std::string_view tools_json) override;
};

class ToolHandlerProxy final : public ToviToolHandler, public CallbackProxy<ToviToolHandlerVTable> {
 public:
  using CallbackProxy::CallbackProxy;
  Result<std::string> execute(std::string_view tool_name, std::string_view arguments_json, std::string_view agent_dir,
                              std::string_view workspace_dir, std::string_view sessions_dir) override;
};

class MemoryHandlerProxy final : public ToviMemoryHandler, public CallbackProxy<ToviMemoryHandlerVTable> {
 public:
  using CallbackProxy::CallbackProxy;
  Status record(std::string_view memory_name, std::string_view key, std::string_view user_message,
                std::string_view assistant_reply) override;
  Result<std::vector<ToviMemoryEntry>> recall(std::string_view memory_name, std::string_view key,
                                              std::string_view query, uint32_t limit) override;
  Status flush(std::string_view memory_name, std::string_view key) override;
  Status consolidate(std::string_view memory_name, std::string_view key) override;
};

class StepHandlerProxy final : public ToviStepHandler, public CallbackProxy<ToviStepHandlerVTable> {
 public:
  using CallbackProxy::CallbackProxy;
  Status on_step(const ToviExecutionStep& step) override;
};

class AgentLoopHandlerProxy final : public ToviAgentLoopHandler, public CallbackProxy<ToviAgentLoopHandlerVTable> {
 public:
  using CallbackProxy::CallbackProxy;
  Result<std::string> run(std::string_view request_json) override;
};

}  // namespace tovi::bindings
