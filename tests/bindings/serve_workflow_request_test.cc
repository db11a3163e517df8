// Serving workflow requests against a built engine, without a worker thread: the documents of the
// list requests, the reading of a start request, and a fault inside a request contained to it.
#include "bindings/serve_workflow_request.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/workflow/workflow_request.h"
#include "json/reader.h"
#include "test_support/temp_dir.h"

namespace tovi::bindings {
namespace {

// Fails every attempt with a fault, as a runner with a bug would.
class ThrowingRunner final : public core::TaskRunner {
 public:
  // Throws instead of returning an error Result, to show how a request contains an exception.
  Result<core::TaskRunOutput> execute(const core::TaskDefinition&, const core::TaskRunRequest&,
                                      const std::filesystem::path&, std::string_view) override {
    throw std::runtime_error("runner fault");
  }
};

// Workflows are added as b then a, so an id-ordered listing differs from insertion order. Both run
// task t through the throwing runner.
core::WorkflowRuntime engine(const std::filesystem::path& root) {
  core::WorkflowRuntimeBuilder builder;
  builder.with_workspace_root(root).with_task_runner(std::make_shared<ThrowingRunner>());
  builder.with_task(*core::TaskDefinition::from_json(R"({"id":"t","target":{"type":"agent_id","value":"a"},"prompt":"p"})"));
  for (const char* id : {"b", "a"}) {
    std::string text = std::string(R"({"id":")") + id + R"(","name":"N","nodes":[{"id":"n","kind":"task","task_id":"t"}]})";
    builder.with_workflow(*core::WorkflowDefinition::from_json(text));
  }
  Result<core::WorkflowRuntime> built = std::move(builder).build();
  // EXPECT rather than ASSERT, because gtest's ASSERT can only be used in functions returning
  // void.
  EXPECT_TRUE(built) << built.error();
  return std::move(*built);
}

template <typename Request, typename... Texts>
std::string answer(core::WorkflowRuntime& runtime, Texts... texts) {
  // The receiver is dropped unused. The answer comes back directly from answer_workflow_request.
  auto [sender, receiver] = make_one_shot<std::string>();
  WorkflowWorkerRequest request(Request{std::move(texts)..., std::move(sender)});
  return answer_workflow_request(runtime, request);
}

TEST(ServeWorkflowRequest, ListsWorkflowsAsDefinitionTextsInIdOrder) {
  TempDir root;
  core::WorkflowRuntime runtime = engine(root.path());
  // Each element is a JSON string holding a definition's text, not a nested object.
  Result<json::Value> list = json::parse(answer<ListWorkflowsRequest>(runtime));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const json::Value& element = list->as_array()[i];
    ASSERT_TRUE(element.is_string());
    // Index 0 must be "a" and index 1 must be "b".
    EXPECT_EQ(element.as_string(), runtime.workflows().at(i == 0 ? "a" : "b").to_json());
  }
  EXPECT_EQ(answer<ListRunsRequest>(runtime), "[]");
}

TEST(ServeWorkflowRequest, AStartRequestThatDoesNotReadStartsNothing) {
  TempDir root;
  core::WorkflowRuntime runtime = engine(root.path());
  struct Case {
    std::string request;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {"7", "invalid type: integer `7`, expected struct WorkflowRequest at line 1 column 1"},
      {R"({"input":1})", "missing field `workflow_id` at line 1 column 11"},
      {R"({"workflow_id":"a","workflow_id":"a"})", "duplicate field `workflow_id` at line 1 column 32"},
      {R"({"workflow_id":"a"} x)", "trailing characters at line 1 column 21"},
  };
  for (const Case& c : cases) {
    // Each parse error is prefixed and wrapped with core::error_json, and the request never
    // reaches the runner.
    EXPECT_EQ(answer<StartRequest>(runtime, c.request), core::error_json("Invalid workflow request JSON: " + c.error))
        << c.request;
  }
  // No run is recorded for any rejected request.
  EXPECT_EQ(answer<ListRunsRequest>(runtime), "[]");
}

TEST(ServeWorkflowRequest, AFaultIsContainedToItsRequest) {
  TempDir root;
  core::WorkflowRuntime runtime = engine(root.path());
  // The runner's exception message becomes the request's error answer.
  EXPECT_EQ(answer<StartRequest>(runtime, std::string(R"({"workflow_id":"a"})")), R"({"error":"runner fault"})");
  // The runtime still serves requests after the fault.
  EXPECT_EQ(json::parse(answer<ListWorkflowsRequest>(runtime))->size(), 2u);
}

}  // namespace
}  // namespace tovi::bindings
