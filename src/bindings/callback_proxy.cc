/*
 * Implements the host-handler proxies. Each method fetches the host's registered function table,
 * copies its text arguments into fresh buffers, hands them to the host, and turns the returned
 * status and result buffer back into a Result. HostArgs collects the argument buffers and keeps
 * the first copy failure. call_with_result and call_without_result preset the out-parameters, run
 * the host call through call_host, and read the status with read_status. A missing table, a failed
 * copy or a host failure gives a text beginning "Callback interface failure: ", except a
 * kCallError status, which gives the fixed unexpected-error text.
 */
#include "bindings/callback_proxy.h"

#include <initializer_list>

#include "base/utf8.h"
#include "bindings/buffer.h"
#include "bindings/value_reader.h"

namespace tovi::bindings {
namespace {

// Fresh argument buffers for one host call. Buffers handed to the host with `give` are the
// host's; the others are released here.
class HostArgs {
 public:
  // Reserves one slot more than the texts, for a buffer added afterwards as on_step does.
  HostArgs(std::initializer_list<std::string_view> texts) {
    buffers_.reserve(texts.size() + 1);
    for (std::string_view text : texts) add(OwnedBuffer::copy_of(text));
  }

  void add(Result<OwnedBuffer> buffer) {
    // Once a copy has failed, later buffers are dropped and only the first failure text is kept;
    // callers check ok() before giving any buffer.
    if (!error_.empty()) return;
    if (!buffer) {
      error_ = callback_failure_text(buffer.error());
      return;
    }
    buffers_.push_back(std::move(*buffer));
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Give each index at most once: afterwards the host owns that memory and the OwnedBuffer is
  // empty. Buffers never given are released with HostArgs.
  FfiBuffer give(size_t i) { return buffers_[i].release(); }

 private:
  std::vector<OwnedBuffer> buffers_;
  std::string error_;
};

// The outcome a finished host call reports in its status.
Status read_status(const FfiCallStatus& status) {
  if (status.code == kCallSuccess) return ok_status();
  // error_buf is taken over before the code is examined, so the host's buffer is released even for
  // kCallError, where its text goes unused.
  Result<OwnedBuffer> message = OwnedBuffer::take(status.error_buf);
  if (status.code == kCallError) return fail(std::string(kCallbackUnexpectedErrorText));
  // A descriptor that breaks the buffer invariants is reported with its invariant text and left
  // alone; otherwise its bytes, read through utf8_lossy, are the failure text.
  if (!message) return fail(callback_failure_text(message.error()));
  return fail(callback_failure_text(utf8_lossy(message->bytes())));
}

// Calls a method that has a result buffer: `invoke(out_return, out_status)` with both preset.
template <typename Invoke>
Result<OwnedBuffer> call_with_result(Invoke&& invoke) {
  FfiBuffer out = kEmptyFfiBuffer;
  // Both start as success with an empty buffer, so a host that writes neither reports success.
  FfiCallStatus status{kCallSuccess, kEmptyFfiBuffer};
  call_host([&] { invoke(&out, &status); });
  // Taken over whatever the status says, so that a buffer stored before a failure is released.
  Result<OwnedBuffer> result = OwnedBuffer::take(out);
  // A reported failure wins over a bad result descriptor; a valid result buffer is then released
  // when result goes out of scope.
  if (Status reported = read_status(status); !reported) return std::move(reported).take_error();
  if (!result) return fail(callback_failure_text(result.error()));
  return result;
}

// Calls a method without a result: out_return points to scratch space the host leaves alone.
template <typename Invoke>
Status call_without_result(Invoke&& invoke) {
  // A host method without a result only needs writable space at out_return; the value is never
  // read.
  uint64_t scratch = 0;
  FfiCallStatus status{kCallSuccess, kEmptyFfiBuffer};
  call_host([&] { invoke(&scratch, &status); });
  return read_status(status);
}

Result<std::string> text_of(Result<OwnedBuffer> result) {
  if (!result) return std::move(result).take_error();
  return utf8_lossy(result->bytes());
}

// A missing table fails with the interface's name in the text, before any argument is copied or
// the host is reached.
template <typename Table>
Error unregistered() {
  return fail(unregistered_table_text(callback_interface_name<Table>()));
}

}  // namespace

std::string callback_failure_text(std::string_view message) {
  std::string text = "Callback interface failure: ";
  text += message;
  return text;
}

std::string unregistered_table_text(std::string_view interface_name) {
  return callback_failure_text("no callback table is registered for " + std::string(interface_name));
}

Result<std::string> LlmHandlerProxy::complete(std::string_view model, std::string_view messages_json,
                                              std::string_view tools_json) {
  const ToviLlmHandlerVTable* vtable = table();
  if (vtable == nullptr) return unregistered<ToviLlmHandlerVTable>();
  HostArgs args{model, messages_json, tools_json};
  if (!args.ok()) return fail(args.error());
  // Each argument buffer is given exactly once, in argument order, during the single host call;
  // the reply buffer's bytes become the returned text.
  return text_of(call_with_result([&](FfiBuffer* out, FfiCallStatus* status) TOVI_HOST_CALL_FRAME {
    vtable->complete(handle(), args.give(0), args.give(1), args.give(2), out, status);
  }));
}

Result<std::string> ToolHandlerProxy::execute(std::string_view tool_name, std::string_view arguments_json,
                                              std::string_view agent_dir, std::string_view workspace_dir,
                                              std::string_view sessions_dir) {
  const ToviToolHandlerVTable* vtable = table();
  if (vtable == nullptr) return unregistered<ToviToolHandlerVTable>();
  HostArgs args{tool_name, arguments_json, agent_dir, workspace_dir, sessions_dir};
  if (!args.ok()) return fail(args.error());
  return text_of(call_with_result([&](FfiBuffer* out, FfiCallStatus* status) TOVI_HOST_CALL_FRAME {
    vtable->execute(handle(), args.give(0), args.give(1), args.give(2), args.give(3), args.give(4), out, status);
  }));
}

Status MemoryHandlerProxy::record(std::string_view memory_name, std::string_view key, std::string_view user_message,
                                  std::string_view assistant_reply) {
  const ToviMemoryHandlerVTable* vtable = table();
  if (vtable == nullptr) return unregistered<ToviMemoryHandlerVTable>();
  HostArgs args{memory_name, key, user_message, assistant_reply};
  if (!args.ok()) return fail(args.error());
  // record has no result buffer, so it reports only the host's status.
  return call_without_result([&](void* out, FfiCallStatus* status) TOVI_HOST_CALL_FRAME {
    vtable->record(handle(), args.give(0), args.give(1), args.give(2), args.give(3), out, status);
  });
}

Result<std::vector<ToviMemoryEntry>> MemoryHandlerProxy::recall(std::string_view memory_name, std::string_view key,
                                                                std::string_view query, uint32_t limit) {
  const ToviMemoryHandlerVTable* vtable = table();
  if (vtable == nullptr) return unregistered<ToviMemoryHandlerVTable>();
  HostArgs args{memory_name, key, query};
  if (!args.ok()) return fail(args.error());
  auto invoke = [&](FfiBuffer* out, FfiCallStatus* status) TOVI_HOST_CALL_FRAME {
    vtable->recall(handle(), args.give(0), args.give(1), args.give(2), limit, out, status);
  };
  Result<OwnedBuffer> result = call_with_result(invoke);
  if (!result) return std::move(result).take_error();
  // The reply buffer is decoded as one top-level value by read_memory_entries; a decoding error
  // becomes a callback failure text.
  Result<std::vector<ToviMemoryEntry>> entries = read_top_level(result->bytes(), read_memory_entries);
  if (!entries) return fail(callback_failure_text(entries.error()));
  return entries;
}

Status MemoryHandlerProxy::flush(std::string_view memory_name, std::string_view key) {
  const ToviMemoryHandlerVTable* vtable = table();
  if (vtable == nullptr) return unregistered<ToviMemoryHandlerVTable>();
  HostArgs args{memory_name, key};
  if (!args.ok()) return fail(args.error());
  return call_without_result([&](void* out, FfiCallStatus* status) TOVI_HOST_CALL_FRAME {
    vtable->flush(handle(), args.give(0), args.give(1), out, status);
  });
}

Status MemoryHandlerProxy::consolidate(std::string_view memory_name, std::string_view key) {
  const ToviMemoryHandlerVTable* vtable = table();
  if (vtable == nullptr) return unregistered<ToviMemoryHandlerVTable>();
  HostArgs args{memory_name, key};
  if (!args.ok()) return fail(args.error());
  return call_without_result([&](void* out, FfiCallStatus* status) TOVI_HOST_CALL_FRAME {
    vtable->consolidate(handle(), args.give(0), args.give(1), out, status);
  });
}

Status StepHandlerProxy::on_step(const ToviExecutionStep& step) {
  const ToviStepHandlerVTable* vtable = table();
  if (vtable == nullptr) return unregistered<ToviStepHandlerVTable>();
  HostArgs args{};
  // The step is lowered with write_execution_step into the single argument buffer; if that fails,
  // the host is not called.
  args.add(lower(step, write_execution_step));
  if (!args.ok()) return fail(args.error());
  return call_without_result([&](void* out, FfiCallStatus* status) TOVI_HOST_CALL_FRAME {
    vtable->on_step(handle(), args.give(0), out, status);
  });
}

Result<std::string> AgentLoopHandlerProxy::run(std::string_view request_json) {
  const ToviAgentLoopHandlerVTable* vtable = table();
  if (vtable == nullptr) return unregistered<ToviAgentLoopHandlerVTable>();
  HostArgs args{request_json};
  if (!args.ok()) return fail(args.error());
  return text_of(call_with_result([&](FfiBuffer* out, FfiCallStatus* status) TOVI_HOST_CALL_FRAME {
    // The request text is the only argument; the host's reply buffer becomes the reply JSON text.
    vtable->run(handle(), args.give(0), out, status);
  }));
}

}  // namespace tovi::bindings
