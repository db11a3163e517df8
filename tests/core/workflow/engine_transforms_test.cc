/*
 * Tests the two JSON transforms directly, then the run driver's lookup of transforms by id. A
 * runtime built with no workflows or tasks already finds "identity" and "extract_content", and
 * only by their exact ids.
 */
#include "core/workflow/transforms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/workflow/engine_test_support.h"
#include "core/workflow/run_driver.h"

namespace tovi::core {
namespace {

using engine_testing::parse;

TEST(IdentityTransform, CopiesEveryKindDeeply) {
  IdentityTransform identity;
  WorkflowContext context;
  // Comparing the compact text as well as the values catches a copy that is equal as a value but
  // written differently, which matters for samples like 2.5, 1.0 and 1e20.
  for (const char* text : {"null", "true", "-3", "2.5", "1.0", "\"t\"", "[1,[2]]", R"({"a":[1,{"b":"c"}],"n":1e20})"}) {
    json::Value input = parse(text);
    Result<json::Value> out = identity.apply(input, context);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, input) << text;
    EXPECT_EQ(json::write_compact(*out), json::write_compact(input)) << text;
  }
  // Appending 3 to the copy's list while the input still writes [1,2] shows that the copy shares
  // no storage with its input.
  json::Value input = parse(R"({"list":[1,2],"text":"x"})");
  json::Value out = *identity.apply(input, context);
  out.find("list")->push_back(json::Value(3));
  EXPECT_EQ(json::write_compact(input), R"({"list":[1,2],"text":"x"})");
}

TEST(ExtractContentTransform, TakesOnlyAnOwnContentMember) {
  struct Case {
    std::string input;
    std::string output;
  };
  // Only an object's own member under the exact key "content" is taken, and it replaces the whole
  // object even when it is null or an object. "Content", a nested content member, scalars and an
  // array holding such an object all come back unchanged.
  const std::vector<Case> cases = {
      {R"({"content":"the text","agent_id":"a"})", R"("the text")"},
      {R"({"content":null})", "null"},
      {R"({"content":{"deep":[1]}})", R"({"deep":[1]})"},
      {R"({"Content":"x"})", R"({"Content":"x"})"},
      {R"({"inner":{"content":"x"}})", R"({"inner":{"content":"x"}})"},
      {R"("content")", R"("content")"},
      {"7", "7"},
      {"false", "false"},
      {"null", "null"},
      {R"([{"content":1}])", R"([{"content":1}])"},
  };
  ExtractContentTransform extract;
  for (const Case& c : cases) {
    Result<json::Value> out = extract.apply(parse(c.input), WorkflowContext{});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(json::write_compact(*out), c.output) << c.input;
  }
}

class ApplyTransformTest : public engine_testing::EngineFixture {};

TEST_F(ApplyTransformTest, LooksUpIdsExactly) {
  build({});
  WorkflowContext context;
  EXPECT_EQ(*RunDriver(*runtime).apply_transform("extract_content", parse(R"({"content":"c"})"), context), json::Value("c"));
  EXPECT_EQ(*RunDriver(*runtime).apply_transform("identity", parse("[1]"), context), parse("[1]"));
  // Ids that differ only by case or by surrounding spaces fail just as the empty and absent ids
  // do, and the message quotes the id as given. For example, " identity" gives "Unknown transform
  // ' identity'.".
  for (const char* id : {"Identity", " identity", "identity ", "", "missing"}) {
    Result<json::Value> out = RunDriver(*runtime).apply_transform(id, json::Value(), context);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "Unknown transform '" + std::string(id) + "'.");
  }
}

}  // namespace
}  // namespace tovi::core
