// The exported interface as a host sees it: the exact symbol list of libtovi_py.so and its version
// script, the contract version, the checksums and the metadata records.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "bindings/frame_exports.h"
#include "bindings/interface_checks.h"

namespace tovi::bindings {
namespace {

// Every export of the interface: 114 functions and 2 data records.
std::set<std::string> full_interface() {
  // The eight exports that follow no naming pattern; the loops below generate the other 108.
  std::set<std::string> names = {"ffi_tovi_py_buffer_alloc", "ffi_tovi_py_buffer_free", "ffi_tovi_py_buffer_from_bytes",
                                 "ffi_tovi_py_buffer_reserve", "ffi_tovi_py_contract_version",
                                 "META_NAMESPACE_TOVI", "META_INTERFACE_FILE_TOVI", "tovi_py_fn_func_init_logger"};
  // Each of the 4 operations crossed with the 12 result families gives 48 future exports, such as
  // ffi_tovi_py_future_poll_u8.
  for (const char* op : {"poll", "complete", "cancel", "free"}) {
    for (const char* family : {"u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "f32", "f64", "buffer", "void"}) {
      names.insert(std::string("ffi_tovi_py_future_") + op + "_" + family);
    }
  }
  // Each of these 21 names yields both a checksum export and a function export, 42 in all. So 8 +
  // 48 + 42 + 9 + 4 + 5 = 116.
  const char* checksummed[] = {
      "constructor_toviagent_new", "constructor_toviagent_with_llm", "constructor_toviagent_with_memory",
      "constructor_toviagent_with_memory_and_llm", "constructor_toviagent_with_tools",
      "constructor_toviagent_with_tools_and_llm", "constructor_toviagent_with_tools_and_memory",
      "constructor_toviagent_with_tools_memory_and_llm", "constructor_toviworkflowruntime_new",
      "method_toviagent_clear_agent_loop_handler", "method_toviagent_configure_workflow", "method_toviagent_run",
      "method_toviagent_run_with_events", "method_toviagent_run_with_trace", "method_toviagent_set_agent_loop_handler",
      "method_toviworkflowruntime_inspect_json", "method_toviworkflowruntime_list_runs_json",
      "method_toviworkflowruntime_list_workflows_json", "method_toviworkflowruntime_resume_json",
      "method_toviworkflowruntime_start_json", "method_toviworkflowruntime_submit_intervention_json"};
  for (const char* name : checksummed) {
    names.insert(std::string("tovi_py_checksum_") + name);
    names.insert(std::string("tovi_py_fn_") + name);
  }
  // These 9 names get only a checksum export. Together with the 21 above, that makes the 30
  // checksums counted by ContractVersionAndThirtyDistinctChecksums.
  for (const char* name : {"method_toviagentloophandler_run", "method_tovillmhandler_complete",
                           "method_tovimemoryhandler_consolidate", "method_tovimemoryhandler_flush",
                           "method_tovimemoryhandler_recall", "method_tovimemoryhandler_record",
                           "method_tovistephandler_on_step", "method_tovitoolhandler_execute", "func_init_logger"}) {
    names.insert(std::string("tovi_py_checksum_") + name);
  }
  for (const char* object : {"toviagent", "toviworkflowruntime"}) {
    names.insert(std::string("tovi_py_fn_clone_") + object);
    names.insert(std::string("tovi_py_fn_free_") + object);
  }
  for (const char* table : {"toviagentloophandler", "tovillmhandler", "tovimemoryhandler", "tovistephandler",
                            "tovitoolhandler"}) {
    names.insert(std::string("tovi_py_fn_init_callback_vtable_") + table);
  }
  return names;
}

// The object exports that later work adds on top of the frame. When one of them lands, take it off
// this list: the test then expects it in the library.
std::set<std::string> still_to_come() {
  return {};
}

// Collects the names of the defined dynamic symbols. If the pipe can't be opened, the set comes
// back empty, and the exact-match test then reports every expected name as missing.
std::set<std::string> exported_symbols(const std::string& library) {
  std::set<std::string> names;
  FILE* pipe = popen(("nm -D --defined-only '" + library + "'").c_str(), "r");
  if (pipe == nullptr) return names;
  char line[1024];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, kind, name;
    // A line of nm output reads "address kind name". Only lines that yield all three fields add a
    // name.
    if (fields >> address >> kind >> name) names.insert(name);
  }
  pclose(pipe);
  return names;
}

TEST(Interface, HasExactly116Exports) {
  EXPECT_EQ(full_interface().size(), 116u);
  // A pending name must still belong to the interface, so still_to_come cannot hold a stray or
  // misspelt symbol.
  for (const std::string& name : still_to_come()) EXPECT_TRUE(full_interface().contains(name)) << name;
}

// Checks in both directions. Every export must be expected, and every expected name must be
// exported. Names still to come are excluded from both sides.
TEST(Interface, TheLibraryExportsTheInterfaceAndNothingElse) {
  std::set<std::string> expected;
  for (const std::string& name : full_interface()) {
    if (!still_to_come().contains(name)) expected.insert(name);
  }
  std::set<std::string> actual = exported_symbols(TOVI_PY_LIBRARY);
  for (const std::string& name : actual) {
    // A pending name that already shows up in the library gets its own message, so the list is
    // pruned rather than the test weakened.
    EXPECT_TRUE(expected.contains(name)) << (still_to_come().contains(name)
                                                 ? "now exported; remove it from still_to_come: "
                                                 : "exported but not part of the interface: ")
                                         << name;
  }
  for (const std::string& name : expected) EXPECT_TRUE(actual.contains(name)) << "missing export: " << name;
}

TEST(Interface, TheVersionScriptNamesExactlyTheInterface) {
  // If the map file can't be opened, nothing is listed, and the equality below fails.
  std::ifstream map(TOVI_SOURCE_DIR "/src/bindings/exports.map");
  std::stringstream text;
  text << map.rdbuf();
  std::set<std::string> listed;
  // Matches indented `name;` entries. The `*;` wildcard and the `global:` and `local:` labels
  // don't match, so only explicit names are collected.
  std::regex entry(R"(^\s+(\w+);)");
  std::string line;
  while (std::getline(text, line)) {
    std::smatch m;
    if (std::regex_search(line, m, entry)) listed.insert(m[1]);
  }
  EXPECT_EQ(listed, full_interface());
  // Requires the catch-all local stanza, written with four-space indent, so that anything not
  // listed stays hidden.
  EXPECT_NE(text.str().find("local:\n    *;"), std::string::npos);
}

TEST(Interface, ContractVersionAndThirtyDistinctChecksums) {
  EXPECT_EQ(ffi_tovi_py_contract_version(), 30u);
  std::set<std::string> names;
  std::set<uint16_t> values;
  // Distinct names and distinct values are counted separately. Two checksums sharing one 16-bit
  // value would drop the value count below 30.
  for (const InterfaceChecksum& c : interface_checksums()) {
    names.insert(std::string(c.export_name));
    values.insert(c.value);
  }
  EXPECT_EQ(names.size(), 30u);
  EXPECT_EQ(values.size(), 30u);
  // Each checksum must name a real export, one of the 30 tovi_py_checksum_ names built above.
  for (const std::string& name : names) EXPECT_TRUE(full_interface().contains(name)) << name;
}

TEST(Interface, MetadataRecords) {
  // Reads a fixed number of bytes from the record instead of stopping at a terminator. Only those
  // leading bytes are compared.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(META_NAMESPACE_TOVI), 14),
            std::string("\x06\x07tovi_py\x04tovi", 14));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(META_INTERFACE_FILE_TOVI), 19),
            std::string("\x08\x07tovi_py\x04tovi\x04tovi", 19));
}

}  // namespace
}  // namespace tovi::bindings
