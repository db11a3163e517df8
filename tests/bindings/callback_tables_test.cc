// The callback tables as a C host sees them: the proxies' call and return protocol, the reading of
// host results, registration and replacement of tables, and the release of handles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bindings/callback_proxy.h"
#include "bindings/fake_host.h"
#include "bindings/host_call.h"

namespace tovi::bindings {
namespace {

using testing::FakeHost;
using testing::HostObject;

// A big-endian recall result: the count, then each entry's key, content, kind, score and time.
std::string entries(std::vector<ToviMemoryEntry> list, std::string junk = "") {
  // `lower` writes the list with the value encoding. `sequence` writes the count first, then each
  // entry through `write_memory_entry`.
  Result<OwnedBuffer> written = lower(list, [](ValueWriter& w, const std::vector<ToviMemoryEntry>& items) {
    w.sequence(items, write_memory_entry);
  });
  // `junk` is appended after the encoded list, so a reader that checks for leftover bytes can be
  // tested.
  return std::string(written->bytes()) + junk;
}

std::string with_kind(int32_t kind) {
  std::string bytes = entries({ToviMemoryEntry{"k", "c", ToviMemoryKind::Recent, 1.0f, 5}});
  // Offset 17 is 4 bytes of count, plus 5 for key "k" (a 4-byte length and one byte), plus 5 for
  // content "c", plus 3. That lands on the last, lowest byte of the big-endian 32-bit kind.
  bytes[4 + 5 + 5 + 3] = static_cast<char>(kind);  // the kind's low byte
  return bytes;
}

TEST(CallbackProxy, PassesTextArgumentsInTableOrderAndReturnsTheHostText) {
  auto [handle, object] = FakeHost::instance().add();
  object->default_reply = "done";
  ToolHandlerProxy tool(handle);
  Result<std::string> reply = tool.execute("write_file", R"({"a":1})", "/agent", "/task", "/sessions");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, "done");
  // The host receives the arguments in the order the table declares them, each freed through the
  // library after it is read.
  EXPECT_EQ(object->take_calls(), std::vector<std::string>{R"(execute|write_file|{"a":1}|/agent|/task|/sessions)"});
}

// Every non-zero code except 1 is a failure that carries the host's message. Code 1 gives a fixed
// text and ignores the message.
TEST(CallbackProxy, StatusCodesBecomeTheFailureTexts) {
  struct Case {
    int8_t code;
    std::string message;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {2, "abc", "Callback interface failure: abc"},
           {3, "cancelled here", "Callback interface failure: cancelled here"},
           {-7, "odd", "Callback interface failure: odd"},
           {1, "ignored", "Callback interface method returned unexpected error"},
           {2, std::string("bad \xC3", 5), "Callback interface failure: bad \xEF\xBF\xBD"},
       }) {
    auto [handle, object] = FakeHost::instance().add();
    object->status_code = c.code;
    object->error_message = c.message;
    LlmHandlerProxy llm(handle);
    Result<std::string> reply = llm.complete("m", "[]", "[]");
    ASSERT_FALSE(reply.ok()) << int(c.code);
    EXPECT_EQ(reply.error(), c.expected);
    // The proxy stays usable: the next call goes to the host again.
    object->status_code = 0;
    object->default_reply = "again";
    EXPECT_EQ(*llm.complete("m", "[]", "[]"), "again");
  }
}

TEST(CallbackProxy, AnUntouchedTextResultIsEmptyAndHostTextsAreMadeValidUtf8) {
  auto [handle, object] = FakeHost::instance().add();
  AgentLoopHandlerProxy loop(handle);
  // An empty host reply comes back as an empty string, not as a failure.
  object->default_reply = "";
  EXPECT_EQ(*loop.run("{}"), "");
  // Valid UTF-8 (`caf\xC3\xA9`) is kept, while the lone 0xFF is replaced by U+FFFD.
  object->default_reply = std::string("caf\xC3\xA9 \xFF!");
  EXPECT_EQ(*loop.run("{}"), "caf\xC3\xA9 \xEF\xBF\xBD!");
}

TEST(CallbackProxy, RecallResultsAreReadWithTheValueEncoding) {
  struct Case {
    std::optional<std::string> bytes;
    std::string error;  // empty: success
    size_t count = 0;
  };
  std::vector<ToviMemoryEntry> two{{"k1", "one", ToviMemoryKind::Entity, 0.5f, 42},
                                   {"k2", "two", ToviMemoryKind::Preference, 0.25f, 7}};
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "Callback interface failure: not enough bytes remaining in buffer (0 < 4)"},
           {std::string(4, '\0'), "", 0},
           {entries(two), "", 2},
           {with_kind(0), "Callback interface failure: Invalid ToviMemoryKind enum value: 0"},
           {with_kind(5), "Callback interface failure: Invalid ToviMemoryKind enum value: 5"},
           {entries(two, "xy"), "Callback interface failure: junk data left in buffer after lifting (count: 2)"},
       }) {
    auto [handle, object] = FakeHost::instance().add();
    object->recall_bytes = c.bytes;
    MemoryHandlerProxy memory(handle);
    Result<std::vector<ToviMemoryEntry>> got = memory.recall("facts", "s1", "hello", 3);
    // The limit reaches the host as a number and is recorded in decimal.
    EXPECT_EQ(object->take_calls(), std::vector<std::string>{"recall|facts|s1|hello|3"});
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->size(), c.count);
      if (c.count == 2) {
        EXPECT_EQ(*got, two);
      }
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(CallbackProxy, MethodsWithoutResultReportOnlyTheStatus) {
  auto [handle, object] = FakeHost::instance().add();
  MemoryHandlerProxy memory(handle);
  EXPECT_TRUE(memory.record("facts", "s1", "hi", "hello").ok());
  EXPECT_TRUE(memory.flush("facts", "s1").ok());
  EXPECT_TRUE(memory.consolidate("facts", "s1").ok());
  EXPECT_EQ(object->take_calls(),
            (std::vector<std::string>{"record|facts|s1|hi|hello", "flush|facts|s1", "consolidate|facts|s1"}));
  // For methods that return only a status, the same failure mapping applies: code 2 adds the
  // failure prefix to the host's message.
  object->status_code = 2;
  object->error_message = "disk full";
  EXPECT_EQ(memory.record("facts", "s1", "a", "b").error(), "Callback interface failure: disk full");
}

TEST(CallbackProxy, StepsTravelAsTheirRecordEncoding) {
  auto [handle, object] = FakeHost::instance().add();
  StepHandlerProxy steps(handle);
  // The step is sent as one encoded record. The fake host decodes it back into its four fields, so
  // the recorded line proves the round trip.
  EXPECT_TRUE(steps.on_step(ToviExecutionStep{3, "Act", "tool_call", "write_file"}).ok());
  EXPECT_EQ(object->take_calls(), std::vector<std::string>{"on_step|3|Act|tool_call|write_file"});
}

// The handle is shared among copies of one proxy. The host is asked to release it only when the
// last `shared_ptr` goes away.
TEST(CallbackProxy, AHandleIsReleasedOnceAfterItsLastHolder) {
  auto [handle, object] = FakeHost::instance().add();
  auto proxy = std::make_shared<ToolHandlerProxy>(handle);
  std::shared_ptr<ToviToolHandler> first = proxy, second = proxy;
  proxy.reset();
  first.reset();
  EXPECT_EQ(object->free_count(), 0);
  second.reset();
  EXPECT_EQ(object->free_count(), 1);
}

TEST(CallbackProxy, AForgottenHandleStaysWithTheHost) {
  auto [handle, object] = FakeHost::instance().add();
  { LlmHandlerProxy(handle).forget(); }
  EXPECT_EQ(object->free_count(), 0);
}

// Replacement tables for one interface: calls and releases reach them, not the fake host's table.
int g_replacement_calls = 0;
int g_replacement_frees = 0;
void replacement_free(uint64_t) { ++g_replacement_frees; }
// Cloning hands back the same handle, as the fake host's table does.
uint64_t replacement_clone(uint64_t handle) { return handle; }
// Takes ownership of the request buffer and frees it, then answers in a library buffer. It leaves
// the status alone, which the proxy reads as success.
void replacement_run(uint64_t, FfiBuffer request, FfiBuffer* out, FfiCallStatus*) {
  ++g_replacement_calls;
  (void)OwnedBuffer::take(request);
  *out = OwnedBuffer::copy_of("from the new table")->release();
}

TEST(CallbackTables, ALaterRegistrationServesHandlesReceivedEarlier) {
  auto [handle, object] = FakeHost::instance().add();
  object->default_reply = "from the first table";
  {
    AgentLoopHandlerProxy loop(handle);
    EXPECT_EQ(*loop.run("{}"), "from the first table");
    // `static`, so the table outlives this scope and remains valid after registration.
    static const ToviAgentLoopHandlerVTable replacement{&replacement_free, &replacement_clone, &replacement_run};
    tovi_py_fn_init_callback_vtable_toviagentloophandler(&replacement);
    // The proxy was built before the new table was registered, yet both its next call and its
    // release at the end of the scope go to the new table.
    EXPECT_EQ(*loop.run("{}"), "from the new table");
  }
  EXPECT_EQ(g_replacement_calls, 1);
  EXPECT_EQ(g_replacement_frees, 1);
  EXPECT_EQ(object->free_count(), 0);
  // Registers the fake host's tables again, so the tests that follow do not use the replacement.
  FakeHost::register_tables();
}

TEST(CallbackTables, WithoutARegisteredTableCallsFailAndReleasesAreSkipped) {
  // Registering `nullptr` clears the table for this interface.
  register_callback_table<ToviStepHandlerVTable>(nullptr);
  EXPECT_FALSE(StepHandlerProxy::table_registered());
  {
    // 77 is not a handle the fake host gave out. With no table registered, it is never passed to a
    // host function.
    StepHandlerProxy steps(77);
    Status sent = steps.on_step(ToviExecutionStep{1, "Act", "k", "d"});
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), "Callback interface failure: no callback table is registered for ToviStepHandler");
  }  // the release finds no table and does nothing
  // Restores the tables for the tests that follow.
  FakeHost::register_tables();
  EXPECT_TRUE(StepHandlerProxy::table_registered());
}

TEST(HostReleases, InsideAScopeReleasesWaitForTheFlushInOrder) {
  auto [first_handle, first] = FakeHost::instance().add();
  auto [second_handle, second] = FakeHost::instance().add();
  {
    // While a scope is active, releases are queued instead of being sent to the host.
    HostReleaseScope scope;
    { LlmHandlerProxy a(first_handle), b(second_handle); }
    EXPECT_EQ(first->free_count(), 0);
    EXPECT_EQ(second->free_count(), 0);
    // A flush sends every queued release once. The second flush that follows finds the queue empty
    // and releases nothing again.
    flush_host_releases();
    EXPECT_EQ(first->free_count(), 1);
    EXPECT_EQ(second->free_count(), 1);
    flush_host_releases();
    EXPECT_EQ(first->free_count(), 1);
  }
  auto [third_handle, third] = FakeHost::instance().add();
  { LlmHandlerProxy c(third_handle); }
  // With no active scope, a proxy's destruction releases its handle straight away.
  EXPECT_EQ(third->free_count(), 1);  // outside a scope: at once
}

}  // namespace
}  // namespace tovi::bindings
