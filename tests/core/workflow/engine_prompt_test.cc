/*
 * Pins how render_task_prompt fills "{{ name }}" placeholders from a node's input and the run's
 * context values, and how prompt_value_text turns each JSON kind into prompt text. One table of
 * cases drives the renderer, and each case is checked against its exact expected string and
 * labelled by its name on failure.
 */
#include "core/workflow/task_prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/workflow/engine_test_support.h"

namespace tovi::core {
namespace {

using engine_testing::parse;

struct PromptCase {
  std::string name;
  std::string prompt_template;
  std::string node_input;  // JSON text
  std::string expected;
};

TEST(RenderTaskPrompt, ReplacesPlaceholdersByteForByte) {
  // Stands in for the run's context values. "input" is the run input that "input.x" falls back to,
  // "context" shows that only one leading "context." is stripped, and "draft" holds placeholder
  // text to prove a replacement is not scanned again.
  const json::Object values = parse(R"({
    "input": {"x": "from-run", "text": "run text"},
    "user": {"name": "Ann"},
    "Input": {"x": "capital"},
    "data": {"list": [1, "two", null], "obj": {"b": 2, "a": "é\n"}, "n": -1.5, "t": true, "z": null},
    "context": {"k": "ctx-key"},
    "draft": "{{ user.name }}"
  })")
                                .as_object();
  // "{{{user.name}}}" gives "}" because a name runs from the first "{{" to the first "}}", which
  // yields "{user.name"; that name is missing, so it renders empty and the third brace stays. Any
  // "{{", closed or not, keeps the node input out of the prompt. Otherwise an input that is
  // neither null nor an empty object follows as "Workflow input:" and pretty JSON, after two
  // newlines unless the template is empty or only spaces.
  const std::vector<PromptCase> cases = {
      {"input member", "Summarise {{input.text}}.", R"({"text":"the report"})", "Summarise the report."},
      {"context prefix", "Hi {{ context.user.name }}!", "{}", "Hi Ann!"},
      {"spaces and tabs", "Hi {{\t user.name \n}}!", "{}", "Hi Ann!"},
      {"input alone reads the run input", "{{input}}", R"({"x":"node"})", R"({"text":"run text","x":"from-run"})"},
      {"input walk falls back to the run input", "{{ input.x }}", R"({"y":1})", "from-run"},
      {"input walk through a non-object", "{{ input.x }}", R"("text")", "from-run"},
      {"input walk finds the node input", "{{ input.x }}", R"({"x":"node"})", "node"},
      {"missing everywhere vanishes", "[{{ input.nothing }}]", "{}", "[]"},
      {"case-sensitive names", "{{ Input.x }}", R"({"x":"node"})", "capital"},
      {"array as compact JSON", "{{data.list}}", "{}", R"([1,"two",null])"},
      {"object keys ordered and escaped", "{{data.obj}}", "{}", "{\"a\":\"é\\n\",\"b\":2}"},
      {"number", "{{data.n}}", "{}", "-1.5"},
      {"boolean", "{{data.t}}", "{}", "true"},
      {"null value", "[{{data.z}}]", "{}", "[]"},
      {"empty name", "[{{}}][{{  }}]", "{}", "[][]"},
      {"adjacent placeholders", "{{user.name}}{{data.t}}", "{}", "Anntrue"},
      {"single braces stay", "{ a } }} {", "{}", "{ a } }} {"},
      {"unclosed placeholder", "Hi {{user.name}} and {{ user.name", "{}", "Hi Ann and {{ user.name"},
      {"three braces", "{{{user.name}}}", "{}", "}"},
      {"replacement not rescanned", "{{draft}}", "{}", "{{ user.name }}"},
      {"context.context", "{{context.context.k}}", "{}", "ctx-key"},
      {"node input string raw", "{{ input.s }}", R"({"s":"a \"quoted\" text"})", "a \"quoted\" text"},
      {"placeholders block the input", "Plain {{ nothing }}", R"({"a":1})", "Plain "},
      {"unclosed still blocks the input", "Plain {{", R"({"a":1})", "Plain {{"},
      {"input block after text", "Review this", R"({"b":[1,2],"a":"x"})",
       "Review this\n\nWorkflow input:\n{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    2\n  ]\n}"},
      {"input block after empty template", "", R"({"a":1})", "Workflow input:\n{\n  \"a\": 1\n}"},
      {"input block after blank template", "  ", R"({"a":1})", "  Workflow input:\n{\n  \"a\": 1\n}"},
      {"null input", "Do it", "null", "Do it"},
      {"empty object input", "Do it", "{}", "Do it"},
      {"empty array input", "Do it", "[]", "Do it\n\nWorkflow input:\n[]"},
      {"empty string input", "Do it", R"("")", "Do it\n\nWorkflow input:\n\"\""},
      {"number input", "Do it", "0", "Do it\n\nWorkflow input:\n0"},
      {"false input", "Do it", "false", "Do it\n\nWorkflow input:\nfalse"},
  };
  for (const PromptCase& c : cases) {
    EXPECT_EQ(render_task_prompt(c.prompt_template, parse(c.node_input), values), c.expected) << c.name;
  }
}

TEST(PromptValueText, RendersEachKind) {
  EXPECT_EQ(prompt_value_text(json::Value()), "");
  EXPECT_EQ(prompt_value_text(json::Value("raw \"text\"")), "raw \"text\"");
  // from_f64(1.0) keeps its fraction as "1.0" while from_u64(7) prints "7", so the stored number
  // kind, not only the numeric value, decides the text.
  EXPECT_EQ(prompt_value_text(json::Value::from_f64(1.0)), "1.0");
  EXPECT_EQ(prompt_value_text(json::Value::from_u64(7)), "7");
  EXPECT_EQ(prompt_value_text(parse(R"({"b":[true],"a":null})")), R"({"a":null,"b":[true]})");
}

}  // namespace
}  // namespace tovi::core
