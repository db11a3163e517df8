/*
 * Checks the JSON reading and writing around a workflow request and its response.
 * WorkflowRequest::from_json takes either an object or a positional array and reports the parser's
 * error alone, while read_workflow_request_document and the other document readers put a label
 * naming the document in front of that same error. The response, error object, definition list,
 * run list and run state writers are compared byte for byte, so any change to member order,
 * spacing or escaping shows up here.
 */
#include "core/workflow/workflow_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/workflow/workflow_documents.h"
#include "core/workflow/workflow_test_support.h"
#include "json/reader.h"

namespace tovi::core {
namespace {

using testing::at;

// In the object form, unknown members such as note are skipped. A missing input becomes an empty
// object, while an explicit null stays null. In the array form the elements are workflow_id then
// input, and one element is enough: ["w"] gets the empty-object default and ["w",7] takes 7.
TEST(WorkflowRequestJson, ReadsTheInputOrItsDefault) {
  Result<WorkflowRequest> only_id = WorkflowRequest::from_json(R"( {"workflow_id":"w","note":[1,{"x":2}]} )");
  ASSERT_TRUE(only_id.ok()) << only_id.error();
  EXPECT_EQ(only_id->workflow_id, "w");
  EXPECT_EQ(only_id->input, json::Value::object());
  Result<WorkflowRequest> null_input = WorkflowRequest::from_json(R"({"input":null,"workflow_id":"w"})");
  ASSERT_TRUE(null_input.ok());
  EXPECT_TRUE(null_input->input.is_null());
  Result<WorkflowRequest> input = WorkflowRequest::from_json(R"({"workflow_id":"w","input":{"b":1.5,"a":[true]}})");
  ASSERT_TRUE(input.ok());
  // Object members come back in key order, a before b, not in the order they were read.
  EXPECT_EQ(json::write_compact(input->input), R"({"a":[true],"b":1.5})");
  Result<WorkflowRequest> array = WorkflowRequest::from_json(R"(["w"])");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(array->input, json::Value::object());
  Result<WorkflowRequest> pair = WorkflowRequest::from_json(R"(["w",7])");
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->input, json::Value(7));
}

TEST(WorkflowRequestJson, ReportsErrorsInsideTheRequestWrapper) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t", "EOF while parsing a value at line 2 column 1"},
      {R"({"input":{}})", at("missing field `workflow_id`", 12)},
      {R"({"workflow_id":"w","workflow_id":"w"})", at("duplicate field `workflow_id`", 32)},
      {R"({"workflow_id":"w","input":1,"input":2})", at("duplicate field `input`", 36)},
      {R"({"workflow_id":5})", at("invalid type: integer `5`, expected a string", 16)},
      {R"([])", at("invalid length 0, expected struct WorkflowRequest with 2 elements", 2)},
      {R"(["w",{},3])", at("trailing characters", 9)},
      {R"("w")", at("invalid type: string \"w\", expected struct WorkflowRequest", 3)},
      {R"({"workflow_id":"w"}})", at("trailing characters", 20)},
  };
  // Each case is checked both ways: the document reader's error must be the from_json error with
  // only the label in front.
  for (const auto& [text, message] : cases) {
    Result<WorkflowRequest> request = read_workflow_request_document(text);
    ASSERT_FALSE(request.ok()) << text;
    EXPECT_EQ(request.error(), "Invalid workflow request JSON: " + message) << text;
    EXPECT_EQ(WorkflowRequest::from_json(text).error(), message) << text;
  }
}

// Response members follow the struct's declaration order, not the alphabet. Context values still
// come out in key order, gate before input, whatever order they were set in. Each event is written
// with its type tag first, and empty events and values still write [] and {}.
TEST(WorkflowResponseJson, WritesMembersInDeclarationOrder) {
  WorkflowResponse response;
  response.workflow_id = "w";
  response.run_id = "wf-1";
  response.status = WorkflowRunStatus::Paused;
  response.context.values["input"] = json::Value::object();
  response.context.values["gate"] = json::Value("x");
  response.events = {WorkflowStartedEvent{"w", "wf-1"}, InterventionRequestedEvent{"int-2", "g", "human_gate"}};
  EXPECT_EQ(*workflow_response_to_json(response),
            R"({"workflow_id":"w","run_id":"wf-1","status":"paused","context":{"values":{"gate":"x","input":{}}},)"
            R"("events":[{"type":"workflow_started","workflow_id":"w","run_id":"wf-1"},)"
            R"({"type":"intervention_requested","intervention_id":"int-2","node_id":"g","reason":"human_gate"}]})");
  response.events.clear();
  response.context.values.clear();
  EXPECT_EQ(*workflow_response_to_json(response),
            R"({"workflow_id":"w","run_id":"wf-1","status":"paused","context":{"values":{}},"events":[]})");
}

// Double quotes and the newline get JSON escapes; single quotes are left as they are.
TEST(WorkflowResponseJson, ErrorObjectEscapesTheMessage) {
  EXPECT_EQ(error_json("Workflow 'x' not found."), R"({"error":"Workflow 'x' not found."})");
  EXPECT_EQ(error_json("a \"b\"\nc"), R"({"error":"a \"b\"\nc"})");
}

// A missing field is placed at the object's closing brace: {"id":"t"} is 10 bytes, so the error is
// at column 10.
TEST(WorkflowDocuments, LabelsEachDocument) {
  EXPECT_EQ(read_task_document(R"({"id":"t"})").error(),
            "Invalid workflow task JSON: missing field `target` at line 1 column 10");
  EXPECT_EQ(read_workflow_document(R"({"id":"w"})").error(),
            "Invalid workflow definition JSON: missing field `name` at line 1 column 10");
  EXPECT_TRUE(read_task_document(R"({"id":"t","target":["agent_id","a"],"prompt":"p"})").ok());
  EXPECT_TRUE(read_workflow_document(R"({"id":"w","name":"n"})").ok());
  EXPECT_EQ(serialize_failure_message(kWorkflowRunListLabel, "boom"), "Failed to serialize workflow run list: boom");
  EXPECT_EQ(invalid_json_message(kWorkflowDefinitionLabel, "x"), "Invalid workflow definition JSON: x");
}

// The list is a JSON array of strings, each holding one compact definition. The text is therefore
// escaped twice, and the name "B\n" becomes \\n inside the outer string. Unset policies and
// output_key are written as null.
TEST(WorkflowDocuments, DefinitionListIsAnArrayOfCompactTexts) {
  EXPECT_EQ(*workflow_definition_list_json({}), "[]");
  WorkflowDefinition a{"a", "A", {}, {}, {}, {}};
  WorkflowDefinition b{"b", "B\n", {{"n", JoinNode{}, {}, {}, {}}}, {}, {}, {}};
  std::string list = *workflow_definition_list_json({&a, &b});
  EXPECT_EQ(list,
            R"(["{\"id\":\"a\",\"name\":\"A\",\"nodes\":[],\"edges\":[],\"retry_policy\":null,\"failure_policy\":null}",)"
            R"("{\"id\":\"b\",\"name\":\"B\\n\",\"nodes\":[{\"id\":\"n\",\"kind\":\"join\",\"output_key\":null,)"
            R"(\"retry_policy\":null,\"failure_policy\":null}],\"edges\":[],\"retry_policy\":null,\"failure_policy\":null}"])");
  // Each element parses back as its definition.
  Result<json::Value> parsed = json::parse(list);
  ASSERT_TRUE(parsed.ok());
  // Parsing the outer array and then reading the second element's string gives b back unchanged.
  EXPECT_EQ(*WorkflowDefinition::from_json(parsed->as_array()[1].as_string()), b);
}

// A default state writes every member, even the empty ones, with status pending and zero
// timestamps. run_list_json joins the compact texts with commas and adds no spaces.
TEST(WorkflowDocuments, RunListAndRunStateAreCompact) {
  EXPECT_EQ(*run_list_json({}), "[]");
  WorkflowRunState s;
  s.workflow_id = "w";
  s.run_id = "wf-1";
  s.input = json::Value::object();
  std::string one = s.to_json();
  EXPECT_EQ(one,
            R"({"workflow_id":"w","run_id":"wf-1","status":"pending","created_at":0,"updated_at":0,"input":{},)"
            R"("context":{"values":{}},"node_states":{},"pending_interventions":[],"failed_nodes":[]})");
  EXPECT_EQ(*run_state_json(s), one);
  EXPECT_EQ(*run_list_json({s, s}), "[" + one + "," + one + "]");
}

}  // namespace
}  // namespace tovi::core
