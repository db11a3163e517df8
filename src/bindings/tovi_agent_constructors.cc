// The eight `ToviAgent` constructors. Each lifts its arguments in argument order on the caller's
// thread, starts the agent's worker and returns the new handle at once; everything else happens
// on the worker. On a lifting failure the arguments taken so far are released (a handler already
// wrapped is given back to the host), the buffers of later arguments are released unread, later
// handler handles stay the host's, and the status is "Failed to convert arg '{}':\n{}".
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bindings/agent_worker.h"
#include "bindings/call_status.h"
#include "bindings/callback_proxy.h"
#include "bindings/records.h"
#include "bindings/tovi_agent_exports.h"
#include "bindings/value_reader.h"

using namespace tovi;
using namespace tovi::bindings;

namespace {

// The five arguments every constructor takes. Each buffer is swapped for kEmptyFfiBuffer as it is
// read, so by the end only the buffers never reached still hold their descriptor.
struct LeadingArgs {
  FfiBuffer name;
  FfiBuffer system_prompt;
  FfiBuffer model;
  // A plain number: there is nothing to release, and it reaches the definition as given.
  uint32_t max_iterations;
  FfiBuffer workspace_home;
};

// The constructor's own arguments; those it does not take stay empty.
struct OwnArgs {
  std::optional<FfiBuffer> tools = std::nullopt;
  // Handler handles are not buffers: release_unread never touches them, so a handle that was never
  // wrapped stays with the host.
  std::optional<FfiCallbackHandle> tool_handler = std::nullopt;
  std::optional<FfiBuffer> memories = std::nullopt;
  std::optional<FfiCallbackHandle> memory_handler = std::nullopt;
  std::optional<FfiCallbackHandle> llm_handler = std::nullopt;
};

// No text gives no folder; a given text becomes a path unchanged.
std::optional<std::filesystem::path> folder(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

// A failure after the tool handler was wrapped: the handler is given back to the host as the
// caller's scope ends, which needs its interface's table.
Error after_tool_handler(const std::shared_ptr<ToolHandlerProxy>& tool_handler, Error error) {
  // With a proxy but no registered table, the proxy forgets its handle and this error replaces the
  // lifting error. In every other case the lifting error passes through unchanged.
  if (tool_handler && !ToolHandlerProxy::table_registered()) {
    tool_handler->forget();
    return fail("cannot release a ToviToolHandler handle: no callback table is registered for ToviToolHandler");
  }
  return error;
}

// Hands an argument buffer over for reading; the argument is left empty.
FfiBuffer take(FfiBuffer& argument) { return std::exchange(argument, kEmptyFfiBuffer); }

// Releases the buffers of arguments that were never read (a broken descriptor is left alone).
void release_unread(LeadingArgs& lead, OwnArgs& own) {
  // Runs on success and on failure alike. A buffer that was read was already emptied by take, so
  // only the arguments a failure cut off are freed here; the Result is discarded so the status is
  // not changed.
  for (FfiBuffer* argument : {&lead.name, &lead.system_prompt, &lead.model, &lead.workspace_home}) {
    (void)OwnedBuffer::take(take(*argument));
  }
  // tools and memories count only for constructors that take them; an unset optional has no
  // buffer.
  if (own.tools) (void)OwnedBuffer::take(take(*own.tools));
  if (own.memories) (void)OwnedBuffer::take(take(*own.memories));
}

// Reads the arguments strictly in argument order and returns at the first failure, leaving later
// buffers to release_unread. basic selects the worker made from the definition and folder alone.
Result<FfiObjectHandle> construct(LeadingArgs& lead, OwnArgs& own, bool basic) {
  Result<std::string> name = take_host_text(take(lead.name));
  if (!name) return std::move(name).take_error();
  Result<std::string> system_prompt = take_host_text(take(lead.system_prompt));
  if (!system_prompt) return std::move(system_prompt).take_error();
  Result<std::string> model = take_host_text(take(lead.model));
  if (!model) return std::move(model).take_error();
  // Unlike the three texts, workspace_home is lifted under its argument name, which is what the
  // failure status shows.
  Result<std::optional<std::string>> home =
      lift_arg("workspace_home", take(lead.workspace_home), read_optional_string);
  if (!home) return std::move(home).take_error();
  // max_iterations goes in unchecked, so any uint32_t value, 0 included, reaches the definition.
  core::AgentDefinition definition{std::move(*name), std::move(*system_prompt), std::move(*model),
                                   lead.max_iterations};
  // A placeholder that whichever branch runs overwrites before the result is tested.
  Result<ObjectRef<ToviAgent>> agent = fail("");
  if (basic) {
    agent = spawn_agent_worker_basic(std::move(definition), folder(*home));
  } else {
    AgentWorkerConfig config;
    config.definition = std::move(definition);
    config.workspace_home = folder(*home);
    // tools is lifted before the tool handler is wrapped, so a failure here leaves the tool
    // handler handle unwrapped and still the host's.
    if (own.tools) {
      Result<std::vector<ToviToolSpec>> tools = lift_arg("tools", take(*own.tools), read_tool_specs);
      if (!tools) return std::move(tools).take_error();
      config.tools = std::move(*tools);
    }
    std::shared_ptr<ToolHandlerProxy> tool_handler;
    // The local share lets a memories failure below find the proxy; config holds the other share.
    if (own.tool_handler) config.tool_handler = tool_handler = std::make_shared<ToolHandlerProxy>(*own.tool_handler);
    if (own.memories) {
      Result<std::vector<std::string>> memories = lift_arg("memories", take(*own.memories), read_strings);
      // This is the only failure that can follow a wrap: config, with the proxy in it, is
      // destroyed on return and gives the handle back to the host, which is why the table is
      // checked first.
      if (!memories) return after_tool_handler(tool_handler, std::move(memories).take_error());
      config.memories = std::move(*memories);
    }
    // The memory and LLM handlers are wrapped only after every buffer has been read, so no lifting
    // failure can follow their wrapping.
    if (own.memory_handler) config.memory_handler = std::make_shared<MemoryHandlerProxy>(*own.memory_handler);
    if (own.llm_handler) config.llm_handler = std::make_shared<LlmHandlerProxy>(*own.llm_handler);
    // Drops the local share, so config carries the proxy's only remaining reference into
    // spawn_agent_worker.
    tool_handler.reset();
    agent = spawn_agent_worker(std::move(config));
  }
  // On success the agent reference is turned into the handle the host receives.
  if (!agent) return std::move(agent).take_error();
  return std::move(*agent).into_handle();
}

// guarded writes the status record. release_unread runs after it whatever the outcome; after a
// success every buffer is already empty, so it frees nothing.
uint64_t constructor(FfiCallStatus* status, LeadingArgs lead, OwnArgs own, bool basic = false) {
  uint64_t handle = guarded<FfiObjectHandle>(status, [&] { return construct(lead, own, basic); });
  release_unread(lead, own);
  return handle;
}

}  // namespace

// The only constructor that takes no arguments of its own and uses the basic worker; the other
// seven leave basic false.
TOVI_EXPORT uint64_t tovi_py_fn_constructor_toviagent_new(FfiBuffer name, FfiBuffer system_prompt, FfiBuffer model,
                                                          uint32_t max_iterations, FfiBuffer workspace_home,
                                                          FfiCallStatus* status) {
  return constructor(status, {name, system_prompt, model, max_iterations, workspace_home}, {}, true);
}

TOVI_EXPORT uint64_t tovi_py_fn_constructor_toviagent_with_llm(FfiBuffer name, FfiBuffer system_prompt, FfiBuffer model,
                                                               uint32_t max_iterations, FfiBuffer workspace_home,
                                                               uint64_t llm_handler, FfiCallStatus* status) {
  return constructor(status, {name, system_prompt, model, max_iterations, workspace_home},
                     {.llm_handler = llm_handler});
}

TOVI_EXPORT uint64_t tovi_py_fn_constructor_toviagent_with_memory(FfiBuffer name, FfiBuffer system_prompt,
                                                                  FfiBuffer model, uint32_t max_iterations,
                                                                  FfiBuffer workspace_home, FfiBuffer memories,
                                                                  uint64_t memory_handler, FfiCallStatus* status) {
  // Designated initializers must follow the declaration order of OwnArgs, so the fields always
  // appear as tools, tool_handler, memories, memory_handler, llm_handler.
  return constructor(status, {name, system_prompt, model, max_iterations, workspace_home},
                     {.memories = memories, .memory_handler = memory_handler});
}

TOVI_EXPORT uint64_t tovi_py_fn_constructor_toviagent_with_memory_and_llm(
    FfiBuffer name, FfiBuffer system_prompt, FfiBuffer model, uint32_t max_iterations, FfiBuffer workspace_home,
    FfiBuffer memories, uint64_t memory_handler, uint64_t llm_handler, FfiCallStatus* status) {
  return constructor(status, {name, system_prompt, model, max_iterations, workspace_home},
                     {.memories = memories, .memory_handler = memory_handler, .llm_handler = llm_handler});
}

TOVI_EXPORT uint64_t tovi_py_fn_constructor_toviagent_with_tools(FfiBuffer name, FfiBuffer system_prompt,
                                                                 FfiBuffer model, uint32_t max_iterations,
                                                                 FfiBuffer workspace_home, FfiBuffer tools,
                                                                 uint64_t tool_handler, FfiCallStatus* status) {
  return constructor(status, {name, system_prompt, model, max_iterations, workspace_home},
                     {.tools = tools, .tool_handler = tool_handler});
}

TOVI_EXPORT uint64_t tovi_py_fn_constructor_toviagent_with_tools_and_llm(
    FfiBuffer name, FfiBuffer system_prompt, FfiBuffer model, uint32_t max_iterations, FfiBuffer workspace_home,
    FfiBuffer tools, uint64_t tool_handler, uint64_t llm_handler, FfiCallStatus* status) {
  return constructor(status, {name, system_prompt, model, max_iterations, workspace_home},
                     {.tools = tools, .tool_handler = tool_handler, .llm_handler = llm_handler});
}

TOVI_EXPORT uint64_t tovi_py_fn_constructor_toviagent_with_tools_and_memory(
    FfiBuffer name, FfiBuffer system_prompt, FfiBuffer model, uint32_t max_iterations, FfiBuffer workspace_home,
    FfiBuffer tools, uint64_t tool_handler, FfiBuffer memories, uint64_t memory_handler, FfiCallStatus* status) {
  return constructor(status, {name, system_prompt, model, max_iterations, workspace_home},
                     {.tools = tools, .tool_handler = tool_handler, .memories = memories,
                      .memory_handler = memory_handler});
}

TOVI_EXPORT uint64_t tovi_py_fn_constructor_toviagent_with_tools_memory_and_llm(
    FfiBuffer name, FfiBuffer system_prompt, FfiBuffer model, uint32_t max_iterations, FfiBuffer workspace_home,
    FfiBuffer tools, uint64_t tool_handler, FfiBuffer memories, uint64_t memory_handler, uint64_t llm_handler,
    FfiCallStatus* status) {
  // The full form fills every OwnArgs field. Its buffers are read as tools, then memories, and the
  // handlers are wrapped as construct orders them.
  return constructor(status, {name, system_prompt, model, max_iterations, workspace_home},
                     {.tools = tools, .tool_handler = tool_handler, .memories = memories,
                      .memory_handler = memory_handler, .llm_handler = llm_handler});
}
