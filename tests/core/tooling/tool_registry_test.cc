/*
 * Checks the JSON forms a Tool derives from its name, description and parameters, and how tool
 * registries are built and listed. default_tool_registry merges caller tools over the built-in
 * exec, read_file and write_file, and a caller entry replaces a built-in under the same key.
 * tools_catalog turns a registry into one JSON object keyed by each tool's own name and holding
 * its description and parameters. FakeTool returns fixed values so the JSON can be compared as
 * text.
 */
#include "core/tooling/tool_registry.h"

#include <gtest/gtest.h>

#include <vector>

#include "json/writer.h"

namespace tovi::core {
namespace {

// A stand-in for a host tool: fixed name, description and parameters.
class FakeTool final : public Tool {
 public:
  FakeTool(std::string name, std::string description, json::Value parameters)
      : name_(std::move(name)), description_(std::move(description)), parameters_(std::move(parameters)) {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return description_; }
  json::Value parameters() const override { return parameters_; }
  // The answer names the tool, so a call shows which tool ran.
  std::string execute(const json::Value&, const ToolContext&) const override { return "fake " + name_; }

 private:
  std::string name_;
  std::string description_;
  json::Value parameters_;
};

// Every tool made here has the description 'host tool', which tells caller tools apart from
// built-ins. Parameters default to an empty object.
std::shared_ptr<Tool> fake(std::string name, json::Value parameters = json::Value::object()) {
  return std::make_shared<FakeTool>(std::move(name), "host tool", std::move(parameters));
}

// Collects keys in registry iteration order. The expected lists below are in byte order, with the
// empty key first and upper case before lower case.
std::vector<std::string> keys(const ToolRegistry& registry) {
  std::vector<std::string> out;
  for (const auto& entry : registry) out.push_back(entry.first);
  return out;
}

TEST(ToolInterface, FunctionSpecAndCatalogEntry) {
  FakeTool tool("lookup", "Find things.", json::Value("schema"));
  // function_spec nests name, description and parameters under 'function' beside type 'function'.
  // Parameters need not be an object: a bare string passes through. catalog_entry leaves the name
  // out.
  EXPECT_EQ(json::write_compact(tool.function_spec()),
            R"({"function":{"description":"Find things.","name":"lookup","parameters":"schema"},)"
            R"("type":"function"})");
  EXPECT_EQ(json::write_compact(tool.catalog_entry()), R"({"description":"Find things.","parameters":"schema"})");
}

TEST(ToolRegistry, DefaultRegistryHoldsTheBuiltIns) {
  ToolRegistry registry = default_tool_registry({});
  // Each built-in's schema is an object listing its fields as required strings.
  EXPECT_EQ(keys(registry), (std::vector<std::string>{"exec", "read_file", "write_file"}));
  EXPECT_EQ(json::write_compact(tools_catalog(registry)),
            R"({"exec":{"description":"Execute shell command safely.","parameters":)"
            R"({"properties":{"cmd":{"type":"string"}},"required":["cmd"],"type":"object"}},)"
            R"("read_file":{"description":"Read file content.","parameters":)"
            R"({"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}},)"
            R"("write_file":{"description":"Write content to file.","parameters":)"
            R"({"properties":{"content":{"type":"string"},"path":{"type":"string"}},)"
            R"("required":["path","content"],"type":"object"}}})");
}

TEST(ToolRegistry, CallerToolsJoinAndReplaceBuiltIns) {
  ToolRegistry extra;
  // A caller entry under a built-in's key replaces it. The empty key and parameters that are an
  // array or null are kept as given.
  extra.emplace("exec", fake("exec", json::Value::array()));
  extra.emplace("Zeta", fake("Zeta"));
  extra.emplace("", fake(""));
  extra.emplace("search", fake("search", json::Value(nullptr)));
  ToolRegistry registry = default_tool_registry(std::move(extra));
  EXPECT_EQ(keys(registry), (std::vector<std::string>{"", "Zeta", "exec", "read_file", "search", "write_file"}));
  // The exec entry now has the caller tool's description, which shows the built-in was replaced.
  EXPECT_EQ(registry.at("exec")->description(), "host tool");

  json::Value catalog = tools_catalog(registry);
  EXPECT_EQ(catalog.size(), 6u);
  EXPECT_EQ(json::write_compact(*catalog.find("exec")), R"({"description":"host tool","parameters":[]})");
  EXPECT_EQ(json::write_compact(*catalog.find("search")), R"({"description":"host tool","parameters":null})");
  // The name is the catalog key, so it is not repeated inside the entry.
  EXPECT_EQ(catalog.find("exec")->find("name"), nullptr);
}

TEST(ToolsCatalog, ListsToolsUnderTheirOwnNames) {
  // An empty registry gives an empty object.
  EXPECT_EQ(json::write_compact(tools_catalog({})), "{}");

  ToolRegistry registry;
  // Keys a and b both hold tools named shared. The catalog is keyed by tool name, not by registry
  // key, so three entries give two.
  registry.emplace("a", std::make_shared<FakeTool>("shared", "first", json::Value(1)));
  registry.emplace("b", std::make_shared<FakeTool>("shared", "second", json::Value(2)));
  registry.emplace("c", std::make_shared<FakeTool>("other", "third", json::Value(3)));
  // The entry whose key sorts later wins a shared name.
  EXPECT_EQ(json::write_compact(tools_catalog(registry)),
            R"({"other":{"description":"third","parameters":3},"shared":{"description":"second","parameters":2}})");
}

}  // namespace
}  // namespace tovi::core
