// The exports of `ToviAgent`: eight constructors, six methods, clone and free.
//
// Every constructor takes name, system_prompt and model (texts), max_iterations and the optional
// workspace_home, then its own arguments in the order of its name, then the status record; it
// returns the handle of the new agent (0 on failure). A method consumes the reference its handle
// carries. The three run methods return a pending call (buffer family) at once; their request is
// sent at its first poll.
#pragma once

#include <cstdint>

#include "bindings/ffi_types.h"

// The basic form: only the five shared arguments, with no handlers and no lists.
TOVI_EXPORT uint64_t tovi_py_fn_constructor_toviagent_new(FfiBuffer name, FfiBuffer system_prompt, FfiBuffer model,
                                                          uint32_t max_iterations, FfiBuffer workspace_home,
                                                          FfiCallStatus* status);
// Handler arguments are uint64_t callback handles, not buffers. A failure before a handle is
// wrapped leaves it with the host.
TOVI_EXPORT uint64_t tovi_py_fn_constructor_toviagent_with_llm(FfiBuffer name, FfiBuffer system_prompt, FfiBuffer model,
                                                               uint32_t max_iterations, FfiBuffer workspace_home,
                                                               uint64_t llm_handler, FfiCallStatus* status);
TOVI_EXPORT uint64_t tovi_py_fn_constructor_toviagent_with_memory(FfiBuffer name, FfiBuffer system_prompt,
                                                                  FfiBuffer model, uint32_t max_iterations,
                                                                  FfiBuffer workspace_home, FfiBuffer memories,
                                                                  uint64_t memory_handler, FfiCallStatus* status);
TOVI_EXPORT uint64_t tovi_py_fn_constructor_toviagent_with_memory_and_llm(
    FfiBuffer name, FfiBuffer system_prompt, FfiBuffer model, uint32_t max_iterations, FfiBuffer workspace_home,
    FfiBuffer memories, uint64_t memory_handler, uint64_t llm_handler, FfiCallStatus* status);
// tools and its handler come first, then memories and its handler, then the LLM handler, in the
// same order as the words in each name.
TOVI_EXPORT uint64_t tovi_py_fn_constructor_toviagent_with_tools(FfiBuffer name, FfiBuffer system_prompt,
                                                                 FfiBuffer model, uint32_t max_iterations,
                                                                 FfiBuffer workspace_home, FfiBuffer tools,
                                                                 uint64_t tool_handler, FfiCallStatus* status);
TOVI_EXPORT uint64_t tovi_py_fn_constructor_toviagent_with_tools_and_llm(
    FfiBuffer name, FfiBuffer system_prompt, FfiBuffer model, uint32_t max_iterations, FfiBuffer workspace_home,
    FfiBuffer tools, uint64_t tool_handler, uint64_t llm_handler, FfiCallStatus* status);
TOVI_EXPORT uint64_t tovi_py_fn_constructor_toviagent_with_tools_and_memory(
    FfiBuffer name, FfiBuffer system_prompt, FfiBuffer model, uint32_t max_iterations, FfiBuffer workspace_home,
    FfiBuffer tools, uint64_t tool_handler, FfiBuffer memories, uint64_t memory_handler, FfiCallStatus* status);
TOVI_EXPORT uint64_t tovi_py_fn_constructor_toviagent_with_tools_memory_and_llm(
    FfiBuffer name, FfiBuffer system_prompt, FfiBuffer model, uint32_t max_iterations, FfiBuffer workspace_home,
    FfiBuffer tools, uint64_t tool_handler, FfiBuffer memories, uint64_t memory_handler, uint64_t llm_handler,
    FfiCallStatus* status);

// There is no status record here: the returned pending call reports any failure itself, with code
// 2 and the error's text.
TOVI_EXPORT uint64_t tovi_py_fn_method_toviagent_run(uint64_t agent, FfiBuffer session_id, FfiBuffer user_message);
// Returns the trace form, like run_with_trace, and also forwards each step to step_handler as it
// is recorded.
TOVI_EXPORT uint64_t tovi_py_fn_method_toviagent_run_with_events(uint64_t agent, FfiBuffer session_id,
                                                                 FfiBuffer user_message, uint64_t step_handler);
// Same as run, but the result carries every step alongside the reply text.
TOVI_EXPORT uint64_t tovi_py_fn_method_toviagent_run_with_trace(uint64_t agent, FfiBuffer session_id,
                                                                FfiBuffer user_message);
// agent_id and capabilities together replace the agent's whole workflow registration. A poisoned
// registration mutex leaves it unchanged.
TOVI_EXPORT void tovi_py_fn_method_toviagent_configure_workflow(uint64_t agent, FfiBuffer agent_id,
                                                                FfiBuffer capabilities, FfiCallStatus* status);
// set installs a new loop handler; clear passes no handler at all.
TOVI_EXPORT void tovi_py_fn_method_toviagent_set_agent_loop_handler(uint64_t agent, uint64_t handler,
                                                                    FfiCallStatus* status);
TOVI_EXPORT void tovi_py_fn_method_toviagent_clear_agent_loop_handler(uint64_t agent, FfiCallStatus* status);

// Returns what clone_object_handle gives for the handle; the status record is never written.
TOVI_EXPORT uint64_t tovi_py_fn_clone_toviagent(uint64_t agent, FfiCallStatus* status);
// Ends the reference the handle carries. When it is the last one, the sending end goes, and the
// worker ends after serving what is still queued.
TOVI_EXPORT void tovi_py_fn_free_toviagent(uint64_t agent, FfiCallStatus* status);
