/*
 * Tests how InterventionRequest records are read from and written to JSON through
 * intervention_request_table(). Reading accepts an object in which optional members are absent or
 * unknown members appear, and also an array of all ten values. Writing always emits every member,
 * with absent ones as null. Times round-trip across the full u128 range. Each malformed input
 * yields a fixed message followed by a position, and the pretty list writer indents by nesting
 * level. The helpers build the member text and a pending gate request, so each case differs only
 * in what it tests.
 */
#include "core/workflow/intervention_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/workflow/workflow_tables.h"
#include "core/workflow/workflow_test_support.h"

namespace tovi::core {
namespace {

using testing::at_end;
using testing::at_last;

// The largest u128 value, 2^128 − 1, which reads back as ~u128{0}.
constexpr const char* kMax = "340282366920938463463374607431768211455";

// Reading and writing go through the same table, so the member order and the names expected here
// match the writer's.
Result<InterventionRequest> read(const std::string& text) {
  return json::read_record_text(text, intervention_request_table());
}

// A pending human_gate request with no response and no resolution time; only the id and the
// creation time vary between callers.
InterventionRequest gate(std::string id, u128 created_at) {
  return {std::move(id), "w", "wf-1", "g", "Approve?", "human_gate", std::nullopt, InterventionStatus::Pending,
          created_at, std::nullopt};
}

// The six text members, then `rest` before the closing brace.
std::string with_texts(const std::string& rest) {
  // `rest` must start with its own comma, because the reason value is left unterminated by one.
  return R"({"id":"i","workflow_id":"w","run_id":"r","node_id":"n","prompt":"p","reason":"human_gate")" + rest + "}";
}

TEST(InterventionJson, ReadsWithoutOptionalMembersAndWritesEveryMember) {
  // The unknown member "x", with its nested value, is skipped, while the absent response and
  // resolved_at read as empty.
  Result<InterventionRequest> i =
      read(with_texts(R"(,"x":{"y":[1]},"status":"pending","created_at":12)"));
  ASSERT_TRUE(i.ok()) << i.error();
  EXPECT_FALSE(i->response);
  EXPECT_FALSE(i->resolved_at);
  EXPECT_EQ(i->status, InterventionStatus::Pending);
  EXPECT_EQ(i->created_at, u128{12});
  // Absent optionals are not dropped when writing: they come out as null, in table order.
  EXPECT_EQ(json::write_record_compact(*i, intervention_request_table()),
            R"({"id":"i","workflow_id":"w","run_id":"r","node_id":"n","prompt":"p","reason":"human_gate",)"
            R"("response":null,"status":"pending","created_at":12,"resolved_at":null})");
}

TEST(InterventionJson, ReadsAnsweredFormsAndHugeTimes) {
  // The status may also be an object whose only key names the variant. Spaces around a number are
  // accepted. 18446744073709551616 is 2^64, one past the largest u64, so it shows times keep more
  // than 64 bits.
  Result<InterventionRequest> i = read(with_texts(std::string(R"(,"response":"yes","status":{"resolved":null},)") +
                                                  "\"created_at\": " + kMax + " ,\"resolved_at\":18446744073709551616"));
  ASSERT_TRUE(i.ok()) << i.error();
  EXPECT_EQ(i->response, "yes");
  EXPECT_EQ(i->status, InterventionStatus::Resolved);
  EXPECT_EQ(i->created_at, ~u128{0});
  EXPECT_EQ(i->resolved_at, u128{1} << 64);
  std::string written = json::write_record_compact(*i, intervention_request_table());
  EXPECT_NE(written.find(std::string("\"created_at\":") + kMax + ",\"resolved_at\":18446744073709551616}"),
            std::string::npos);
  // Reading the written text gives back an equal record, the largest creation time included.
  EXPECT_EQ(*read(written), *i);

  Result<InterventionRequest> array =
      read(R"(["i","w","r","n","p","step_failure:boom",null,"pending",0,null])");
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array->reason, "step_failure:boom");
  EXPECT_FALSE(array->response);
}

TEST(InterventionJson, ReportsEachError) {
  const std::string status = R"(,"status":"pending")";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {with_texts(R"(,"created_at":1)"), "missing field `status`"},
      {R"({"id":"i","workflow_id":"w","run_id":"r","node_id":"n","prompt":"p"})", "missing field `reason`"},
      {with_texts(status), "missing field `created_at`"},
      {with_texts(R"(,"status":"Pending","created_at":1)"), "unknown variant `Pending`, expected `pending` or `resolved`"},
      {with_texts(R"(,"status":{"done":null},"created_at":1)"), "unknown variant `done`, expected `pending` or `resolved`"},
      {with_texts(R"(,"status":1,"created_at":1)"), "expected value"},
      {with_texts(R"(,"status":null,"created_at":1)"), "expected value"},
      {with_texts(R"(,"status":{},"created_at":1)"), "expected value"},
      {with_texts(R"(,"status":{"pending":true},"created_at":1)"), "invalid type: boolean `true`, expected unit"},
      {with_texts(status + R"(,"created_at":"5")"), "invalid number"},
      {with_texts(status + R"(,"created_at":-1)"), "number out of range"},
      {with_texts(status + R"(,"created_at":340282366920938463463374607431768211456)"), "number out of range"},
      {with_texts(status + R"(,"created_at":01)"), "invalid number"},
      {with_texts(status + R"(,"created_at":+1)"), "invalid number"},
      {with_texts(status + R"(,"created_at":null)"), "invalid number"},
      {with_texts(status + R"(,"created_at":1.5)"), "expected `,` or `}`"},
      {with_texts(status + R"(,"created_at":1,"resolved_at":"2")"), "invalid number"},
      {with_texts(R"(,"id":"i")"), "duplicate field `id`"},
      {with_texts(R"(,"response":5)"), "invalid type: integer `5`, expected a string"},
      {R"(["i","w","r","n","p","q",null,"pending",0])",
       "invalid length 9, expected struct InterventionRequest with 10 elements"},
      {R"(["i","w","r","n","p","q",null,"pending",0,null,1])", "trailing characters"},
      {R"(["i","w","r","n","p","q","pending",0,null,null])", "expected value"},
      {"true", "invalid type: boolean `true`, expected struct InterventionRequest"},
  };
  for (const auto& [text, message] : cases) {
    Result<InterventionRequest> i = read(text);
    ASSERT_FALSE(i.ok()) << text;
    EXPECT_EQ(i.error().substr(0, i.error().find(" at line 1 column ")), message) << text;
  }
  // Positions: missing members at the closing brace, a time where reading stopped.
  EXPECT_EQ(read(with_texts(status)).error(), at_end("missing field `created_at`", with_texts(status)));
  const std::string minus = with_texts(status + R"(,"created_at":-1)");
  EXPECT_EQ(read(minus).error(), at_last("number out of range", minus, "-"));
}

TEST(InterventionJson, WritesThePrettyList) {
  // An empty list prints as "[]" on one line at every level.
  EXPECT_EQ(interventions_to_json_pretty({}), "[]");
  EXPECT_EQ(interventions_to_json_pretty({}, 1), "[]");
  InterventionRequest answered = gate("int-2", 2);
  answered.response = "line\n\"quoted\"";
  answered.status = InterventionStatus::Resolved;
  answered.resolved_at = 3;
  const std::string two = R"([
  {
    "id": "int-1",
    "workflow_id": "w",
    "run_id": "wf-1",
    "node_id": "g",
    "prompt": "Approve?",
    "reason": "human_gate",
    "response": null,
    "status": "pending",
    "created_at": 1,
    "resolved_at": null
  },
  {
    "id": "int-2",
    "workflow_id": "w",
    "run_id": "wf-1",
    "node_id": "g",
    "prompt": "Approve?",
    "reason": "human_gate",
    "response": "line\n\"quoted\"",
    "status": "resolved",
    "created_at": 2,
    "resolved_at": 3
  }
])";
  // Two-space indentation; the response's line feed and quotes stay escaped inside the string.
  EXPECT_EQ(interventions_to_json_pretty({gate("int-1", 1), answered}), two);
  // At level 1 (inside state.json) every line is one level deeper, the first excepted.
  std::string nested = "[";
  // For each line feed in `two`, this appends a line feed, two spaces and the following line, up
  // to the next feed. For example, "  {" becomes "    {" and the final "]" becomes "  ]", while
  // the opening "[" stays as it is.
  for (size_t line = two.find('\n'); line != std::string::npos; line = two.find('\n', line + 1)) {
    size_t next = two.find('\n', line + 1);
    nested += "\n  " + two.substr(line + 1, next == std::string::npos ? std::string::npos : next - line - 1);
  }
  EXPECT_EQ(interventions_to_json_pretty({gate("int-1", 1), answered}, 1), nested);
  // The last 10 characters show that the closing brace and bracket are both shifted by one level.
  EXPECT_EQ(nested.substr(nested.size() - 10), "\n    }\n  ]");
}

}  // namespace
}  // namespace tovi::core
