// The adapters that put host tools, memory stores, the memory router, the step receiver and the
// agent-loop handler behind the core's interfaces.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bindings/callback_agent_loop_handler.h"
#include "bindings/callback_memory.h"
#include "bindings/callback_memory_router.h"
#include "bindings/callback_tool.h"
#include "bindings/step_forwarder.h"
#include "core/memory/memory_manager.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tovi::bindings {
namespace {

// Host handlers that record their calls and answer from fields.
struct FakeHost final : ToviToolHandler, ToviMemoryHandler, ToviStepHandler, ToviAgentLoopHandler {
  // Each call is appended as one line: the method name, then its arguments joined by single
  // spaces. Tests compare the whole list, so both the order and the exact text of the arguments
  // matter.
  std::vector<std::string> calls;
  // While this is set, every method fails with this text. Tests set it partway through so that
  // only the calls after that point fail.
  std::optional<std::string> failure;
  std::string reply = "reply";
  // Returned by `recall` unchanged, so a test decides exactly which host entries the adapter must
  // convert.
  std::vector<ToviMemoryEntry> recalled;

  // Shared by the methods that return only a status: they succeed unless `failure` is set.
  Status status() { return failure ? Status(fail(*failure)) : ok_status(); }

  Result<std::string> execute(std::string_view name, std::string_view args, std::string_view agent_dir,
                              std::string_view workspace_dir, std::string_view sessions_dir) override {
    calls.push_back("execute " + std::string(name) + " " + std::string(args) + " " + std::string(agent_dir) + " " +
                    std::string(workspace_dir) + " " + std::string(sessions_dir));
    if (failure) return fail(*failure);
    return reply;
  }
  Status record(std::string_view name, std::string_view key, std::string_view user, std::string_view answer) override {
    calls.push_back("record " + std::string(name) + " " + std::string(key) + " " + std::string(user) + " " +
                    std::string(answer));
    return status();
  }
  Result<std::vector<ToviMemoryEntry>> recall(std::string_view name, std::string_view key, std::string_view query,
                                              uint32_t limit) override {
    calls.push_back("recall " + std::string(name) + " " + std::string(key) + " " + std::string(query) + " " +
                    std::to_string(limit));
    if (failure) return fail(*failure);
    return recalled;
  }
  Status flush(std::string_view name, std::string_view key) override {
    calls.push_back("flush " + std::string(name) + " " + std::string(key));
    return status();
  }
  Status consolidate(std::string_view name, std::string_view key) override {
    calls.push_back("consolidate " + std::string(name) + " " + std::string(key));
    return status();
  }
  Status on_step(const ToviExecutionStep& step) override {
    // The step's index is written in decimal, then its phase, kind and detail, all separated by
    // spaces.
    calls.push_back("step " + std::to_string(step.index) + " " + step.phase + " " + step.kind + " " + step.detail);
    return status();
  }
  Result<std::string> run(std::string_view request) override {
    calls.push_back("run " + std::string(request));
    if (failure) return fail(*failure);
    return reply;
  }
};

// `sessions_dir` contains the byte 0xFF, which is not valid UTF-8. The expected calls show it as
// the three bytes EF BF BD, which are U+FFFD. So the tool adapter turns each folder into valid
// UTF-8 before it reaches the host.
core::ToolContext context() {
  core::ToolContext c;
  c.agent_dir = "/ws/agent";
  c.workspace_dir = "/ws/agent/tasks/s1";
  c.sessions_dir = std::string("/ws/agent/sess\xFFions");
  return c;
}

TEST(CallbackTool, SendsCompactArgumentsAndTheRunFoldersAndNeverFails) {
  auto host = std::make_shared<FakeHost>();
  CallbackTool tool("weather", "Weather by city", *json::parse(R"({"type":"object"})"), host);
  EXPECT_EQ(tool.name(), "weather");
  EXPECT_EQ(tool.description(), "Weather by city");
  EXPECT_EQ(json::write_compact(tool.catalog_entry()),
            R"({"description":"Weather by city","parameters":{"type":"object"}})");
  // The arguments reach the host as compact JSON with their keys sorted. `{ "z": 1, "a": [true,
  // null] }` becomes `{"a":[true,null],"z":1}`.
  EXPECT_EQ(tool.execute(*json::parse(R"({ "z": 1, "a": [true, null] })"), context()), "reply");
  // A non-object value is still written as JSON. The string arrives quoted, as `"not json"`.
  EXPECT_EQ(tool.execute(json::Value("not json"), context()), "reply");
  host->failure = "Callback interface failure: no such city";
  // A host failure does not become an error here. Its text is returned as the tool's output, just
  // as a reply would be.
  EXPECT_EQ(tool.execute(json::Value::object(), context()), "Callback interface failure: no such city");
  EXPECT_EQ(host->calls, (std::vector<std::string>{
                             R"(execute weather {"a":[true,null],"z":1} /ws/agent /ws/agent/tasks/s1 /ws/agent/sess)"
                             "\xEF\xBF\xBD"
                             "ions",
                             R"(execute weather "not json" /ws/agent /ws/agent/tasks/s1 /ws/agent/sess)"
                             "\xEF\xBF\xBD"
                             "ions",
                             R"(execute weather {} /ws/agent /ws/agent/tasks/s1 /ws/agent/sess)"
                             "\xEF\xBF\xBD"
                             "ions"}));
}

TEST(CallbackMemory, PassesItsNameClampsTheLimitAndConvertsEntries) {
  auto host = std::make_shared<FakeHost>();
  // Host entries list key, content, kind, score and time, in that order. The first entry's time is
  // the largest `uint64_t`, so the conversion is checked at the top of the range.
  host->recalled = {{"name", "Ada", ToviMemoryKind::Entity, 0.9f, 18446744073709551615ULL},
                    {"r", "recent", ToviMemoryKind::Recent, 0.1f, 1},
                    {"s", "sum", ToviMemoryKind::Summary, 0.2f, 2},
                    {"p", "tea", ToviMemoryKind::Preference, 0.3f, 3}};
  CallbackMemory memory("facts", host);
  EXPECT_EQ(memory.name(), "facts");
  // 5,000,000,000 does not fit in `uint32_t`. The first recorded call shows it clamped to
  // 4294967295 rather than wrapped.
  Result<std::vector<core::MemoryEntry>> got = memory.recall("s1", "who", 5'000'000'000ULL);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 4u);
  // The core entry holds the same values in a different order: time (widened to `u128`), key,
  // content, score, kind. Only the first entry is compared whole; for the rest, the kind mapping
  // is checked one value at a time.
  EXPECT_EQ((*got)[0], (core::MemoryEntry{u128(18446744073709551615ULL), "name", "Ada", 0.9f,
                                          core::MemoryEntryKind::Entity}));
  EXPECT_EQ((*got)[1].kind, core::MemoryEntryKind::Recent);
  EXPECT_EQ((*got)[2].kind, core::MemoryEntryKind::Summary);
  EXPECT_EQ((*got)[3].kind, core::MemoryEntryKind::Preference);
  // A limit inside the `uint32_t` range is passed through unchanged, as the second recorded call
  // (`3`) shows.
  ASSERT_TRUE(memory.recall("s1", "who", 3).ok());
  EXPECT_TRUE(memory.record("s1", "hi", "hello").ok());
  EXPECT_TRUE(memory.consolidate("s1").ok());
  EXPECT_TRUE(memory.flush("s1").ok());
  EXPECT_EQ(host->calls, (std::vector<std::string>{"recall facts s1 who 4294967295", "recall facts s1 who 3",
                                                   "record facts s1 hi hello", "consolidate facts s1",
                                                   "flush facts s1"}));
  // Unlike the tool adapter, the memory adapter returns host failures as errors, keeping the
  // host's text word for word.
  host->failure = "Callback interface failure: gone";
  EXPECT_EQ(memory.recall("s1", "q", 1).error(), "Callback interface failure: gone");
  EXPECT_EQ(memory.record("s1", "a", "b").error(), "Callback interface failure: gone");
  EXPECT_EQ(memory.flush("s1").error(), "Callback interface failure: gone");
  EXPECT_EQ(memory.consolidate("s1").error(), "Callback interface failure: gone");
}

TEST(CallbackMemoryRouter, RoutesEveryQueryToAllNamesForSixEntries) {
  // The names are kept in the given order with the duplicate `"b"` included, whatever the query
  // is.
  CallbackMemoryRouter router({"b", "a", "b"});
  EXPECT_EQ(router.route(""), (core::MemoryRoute{{"b", "a", "b"}, 6}));
  EXPECT_EQ(router.route("anything at all"), (core::MemoryRoute{{"b", "a", "b"}, 6}));
  // An empty name list still yields a total of 6.
  EXPECT_EQ(CallbackMemoryRouter({}).route("x"), (core::MemoryRoute{{}, 6}));
}

TEST(CallbackMemory, TheManagerAsksEachHostStoreForItsShareInNameOrder) {
  auto host = std::make_shared<FakeHost>();
  std::vector<std::string> names{"recent", "facts"};
  std::vector<std::unique_ptr<core::MemoryBackend>> stores;
  for (const std::string& name : names) stores.push_back(std::make_unique<CallbackMemory>(name, host));
  // The router and the stores are built from the same `names`, so each routed name has a matching
  // store.
  core::MemoryManager manager(std::make_unique<CallbackMemoryRouter>(names), std::move(stores));
  ASSERT_TRUE(manager.recall("s1", "hello").ok());
  // The router's 6 entries are shared between two stores, so each store is asked for 3. The calls
  // come in the order `names` gives.
  EXPECT_EQ(host->calls, (std::vector<std::string>{"recall recent s1 hello 3", "recall facts s1 hello 3"}));
}

TEST(StepForwarder, HandsEveryStepToTheHostAndDropsItsFailure) {
  auto host = std::make_shared<FakeHost>();
  // The forwarder is held as a callback object and called through `(*forward)`.
  core::StepCallback forward = make_step_forwarder(host);
  (*forward)(core::ExecutionStep{1, "Understand", "start", "go"});
  // From here on the host fails. The second step is still delivered, and the host's failure does
  // not reach the caller.
  host->failure = "Callback interface failure: broken";
  (*forward)(core::ExecutionStep{2, "Act", "tool_call", "exec"});
  EXPECT_EQ(host->calls, (std::vector<std::string>{"step 1 Understand start go", "step 2 Act tool_call exec"}));
}

TEST(CallbackAgentLoopHandler, ReturnsTheHostReplyOrItsFailureText) {
  auto host = std::make_shared<FakeHost>();
  CallbackAgentLoopHandler handler(host);
  // The reply is a JSON text, but the handler returns it as an opaque string without reading it.
  host->reply = R"({"content":"done"})";
  EXPECT_EQ(handler.run(R"({"session_id":"s"})"), R"({"content":"done"})");
  // The failure text comes back as `run`'s result, not as an error, as the next check shows.
  host->failure = "Callback interface method returned unexpected error";
  EXPECT_EQ(handler.run("{}"), "Callback interface method returned unexpected error");
  EXPECT_EQ(host->calls, (std::vector<std::string>{R"(run {"session_id":"s"})", "run {}"}));
}

}  // namespace
}  // namespace tovi::bindings
