// The exports of `ToviWorkflowRuntime`: the constructor, six methods, clone and free.
//
// The constructor takes the agents (a sequence of agent handles, each carrying one reference that
// the runtime takes over), tasks_json and workflows_json (sequences of strings, read by the worker)
// and the optional workspace_home, then the status record; it returns the new handle (0 on
// failure) without waiting for the worker's set-up. A method consumes the reference its handle
// carries and returns a pending call (buffer family) at once; its request is sent at the first
// poll, and the call completes with the worker's JSON reply, or {"error": ...} when the worker
// cannot be reached.
#pragma once

#include <cstdint>

#include "bindings/ffi_types.h"

TOVI_EXPORT uint64_t tovi_py_fn_constructor_toviworkflowruntime_new(FfiBuffer agents, FfiBuffer tasks_json,
                                                                    FfiBuffer workflows_json, FfiBuffer workspace_home,
                                                                    FfiCallStatus* status);

TOVI_EXPORT uint64_t tovi_py_fn_method_toviworkflowruntime_list_workflows_json(uint64_t runtime);
TOVI_EXPORT uint64_t tovi_py_fn_method_toviworkflowruntime_list_runs_json(uint64_t runtime);
TOVI_EXPORT uint64_t tovi_py_fn_method_toviworkflowruntime_inspect_json(uint64_t runtime, FfiBuffer run_id);
TOVI_EXPORT uint64_t tovi_py_fn_method_toviworkflowruntime_start_json(uint64_t runtime, FfiBuffer request_json);
TOVI_EXPORT uint64_t tovi_py_fn_method_toviworkflowruntime_resume_json(uint64_t runtime, FfiBuffer run_id);
TOVI_EXPORT uint64_t tovi_py_fn_method_toviworkflowruntime_submit_intervention_json(uint64_t runtime, FfiBuffer run_id,
                                                                                   FfiBuffer intervention_id,
                                                                                   FfiBuffer response);

TOVI_EXPORT uint64_t tovi_py_fn_clone_toviworkflowruntime(uint64_t runtime, FfiCallStatus* status);
TOVI_EXPORT void tovi_py_fn_free_toviworkflowruntime(uint64_t runtime, FfiCallStatus* status);
