// Parse and pretty-write throughput of the JSON module on a session-like document (10k messages)
// and a run-state-like document (3k nodes), side by side with the peer libraries that are
// installed (RapidJSON, simdjson, nlohmann::json), with the module's speed as a ratio of theirs.
//
//   json_bench [seconds-per-measurement]
//
// Parsing builds each library's own document from the same pretty text (tovi: a json::Value tree;
// RapidJSON: a Document; simdjson: a DOM from a reused parser; nlohmann: a json). Writing writes
// the document each library read from that text pretty, two spaces per level, into a new string.
// MB/s counts the pretty text of each library, for the median run of each measurement.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

#ifdef TOVI_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif
#ifdef TOVI_HAVE_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#endif
#ifdef TOVI_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace {

using tovi::json::Array;
using tovi::json::Value;

std::string words(int seed, int count) {
  static const char* kWords[] = {"the",    "agent",  "reads", "file",   "résumé", "workflow", "node",
                                 "output", "\"quoted\"", "tab\there", "line\nbreak", "path/to/x", "ok",
                                 "value",  "memory", "tool",  "call",   "step",   "done",     "🙂"};
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ' ';
    out += kWords[(seed * 7 + i * 13) % 20];
  }
  return out;
}

// A session file: 10k messages with ids, roles, contents, times and the odd tool call.
Value session_document() {
  Value doc = Value::object();
  doc.set("session_id", "sess-7f3a");
  doc.set("agent_id", "agent-main");
  doc.set("created_at", uint64_t{1700000000000000000});
  Array messages;
  messages.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    Value m = Value::object();
    m.set("id", "msg-" + std::to_string(i));
    m.set("role", i % 3 == 0 ? "user" : i % 3 == 1 ? "assistant" : "tool");
    m.set("content", words(i, 8 + i % 40));
    m.set("timestamp", uint64_t{1700000000000000000} + static_cast<uint64_t>(i) * 1000003);
    if (i > 0) m.set("prev_message_id", "msg-" + std::to_string(i - 1));
    if (i % 3 == 1) {
      Value call = Value::object();
      call.set("id", "call-" + std::to_string(i));
      call.set("name", "read_file");
      Value args = Value::object();
      args.set("path", "src/file_" + std::to_string(i) + ".txt");
      args.set("limit", i % 100);
      call.set("arguments", std::move(args));
      Array calls;
      calls.push_back(std::move(call));
      m.set("tool_calls", Value(std::move(calls)));
    }
    Value meta = Value::object();
    meta.set("tokens", i * 3 % 977);
    meta.set("score", 0.25 + i * 0.001);
    meta.set("cached", i % 2 == 0);
    m.set("metadata", std::move(meta));
    messages.push_back(std::move(m));
  }
  doc.set("messages", Value(std::move(messages)));
  return doc;
}

// A run state: a few thousand node states with outputs, context values and interventions.
Value run_state_document() {
  Value doc = Value::object();
  doc.set("run_id", "run-42");
  doc.set("workflow_id", "wf-review");
  doc.set("status", "running");
  doc.set("created_at", uint64_t{1700000000000000000});
  doc.set("updated_at", uint64_t{1700000000999999999});
  Value input = Value::object();
  input.set("topic", words(3, 20));
  input.set("limit", 25);
  doc.set("input", input);
  Value nodes = Value::object();
  Value context = Value::object();
  for (int i = 0; i < 3000; ++i) {
    Value n = Value::object();
    n.set("status", i % 5 == 0 ? "failed" : "completed");
    n.set("attempts", 1 + i % 3);
    n.set("started_at", uint64_t{1700000000000000000} + static_cast<uint64_t>(i) * 7919);
    n.set("completed_at", uint64_t{1700000000000000000} + static_cast<uint64_t>(i) * 7919 + 500);
    Value output = Value::object();
    output.set("summary", words(i, 12));
    output.set("confidence", 0.5 + (i % 50) * 0.01);
    output.set("items", Value(Array{Value(i), Value(-i - 1), Value(i * 0.5), Value(nullptr), Value(i % 2 == 0)}));
    n.set("output", output);
    n.set("error", i % 5 == 0 ? Value("Task failed: " + words(i, 6)) : Value());
    std::string incoming = "node_";
    incoming += std::to_string(i / 2);
    n.set("activated_incoming", Value(Array{Value(incoming)}));
    nodes.set("node_" + std::to_string(i), std::move(n));
    context.set("key_" + std::to_string(i), std::move(output));
  }
  doc.set("node_states", std::move(nodes));
  doc.set("context", std::move(context));
  Array interventions;
  for (int i = 0; i < 50; ++i) {
    Value iv = Value::object();
    iv.set("id", "int-" + std::to_string(i));
    iv.set("node_id", "node_" + std::to_string(i));
    iv.set("prompt", words(i, 15));
    iv.set("status", i % 2 == 0 ? "pending" : "resolved");
    interventions.push_back(std::move(iv));
  }
  doc.set("interventions", Value(std::move(interventions)));
  return doc;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `body` repeatedly for about `budget` seconds; returns MB/s over `bytes` for the median run
// (steady against whatever else the machine does, yet counting costs every run pays).
double throughput(double budget, size_t bytes, const std::function<void()>& body) {
  body();  // warm-up
  std::vector<double> runs;
  const auto start = std::chrono::steady_clock::now();
  do {
    const auto run = std::chrono::steady_clock::now();
    body();
    runs.push_back(seconds_since(run));
  } while (seconds_since(start) < budget);
  std::nth_element(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(runs.size() / 2), runs.end());
  return static_cast<double>(bytes) / runs[runs.size() / 2] / 1e6;
}

volatile size_t g_sink = 0;

void row(const char* library, double parse, double write, double tovi_parse, double tovi_write) {
  std::printf("  %-10s parse %8.1f MB/s  pretty write %8.1f MB/s", library, parse, write);
  if (parse > 0 && tovi_parse > 0) std::printf("   tovi/%s: parse %.2fx", library, tovi_parse / parse);
  if (write > 0 && tovi_write > 0) std::printf(", write %.2fx", tovi_write / write);
  std::printf("\n");
}

void bench_document(const char* name, const Value& built, double budget) {
  const std::string compact = tovi::json::write_compact(built);
  const std::string pretty = tovi::json::write_pretty(built);
  const Value doc = *tovi::json::parse(pretty);  // as read back, like every library's document
  std::printf("%s: %zu bytes compact, %zu bytes pretty\n", name, compact.size(), pretty.size());

  const double parse_tovi = throughput(budget, pretty.size(), [&] {
    tovi::Result<Value> v = tovi::json::parse(pretty);
    if (!v.ok()) std::abort();
    g_sink = g_sink + v->size();
  });
  const double write_tovi = throughput(budget, pretty.size(), [&] {
    std::string out = tovi::json::write_pretty(doc);
    g_sink = g_sink + out.size();
  });
  row("tovi", parse_tovi, write_tovi, 0, 0);

#ifdef TOVI_HAVE_RAPIDJSON
  {
    rapidjson::Document rdoc;
    rdoc.Parse(pretty.data(), pretty.size());
    if (rdoc.HasParseError()) std::abort();
    auto write_rapid = [&] {
      rapidjson::StringBuffer buffer;
      rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
      writer.SetIndent(' ', 2);
      rdoc.Accept(writer);
      return std::string(buffer.GetString(), buffer.GetSize());
    };
    const size_t rsize = write_rapid().size();
    const double parse_r = throughput(budget, pretty.size(), [&] {
      rapidjson::Document d;
      d.Parse(pretty.data(), pretty.size());
      if (d.HasParseError()) std::abort();
      g_sink = g_sink + d.MemberCount();
    });
    const double write_r = throughput(budget, rsize, [&] { g_sink = g_sink + write_rapid().size(); });
    row("RapidJSON", parse_r, write_r, parse_tovi, write_tovi);
  }
#else
  std::printf("  (RapidJSON not found)\n");
#endif

#ifdef TOVI_HAVE_SIMDJSON
  {
    simdjson::dom::parser parser;
    const simdjson::padded_string padded(pretty);
    const double parse_s = throughput(budget, pretty.size(), [&] {
      simdjson::dom::element e;
      if (parser.parse(padded).get(e) != simdjson::SUCCESS) std::abort();
      g_sink = g_sink + static_cast<size_t>(e.type());
    });
    row("simdjson", parse_s, 0, parse_tovi, 0);
  }
#else
  std::printf("  (simdjson not found)\n");
#endif

#ifdef TOVI_HAVE_NLOHMANN
  {
    const nlohmann::json ndoc = nlohmann::json::parse(pretty);
    const std::string npretty = ndoc.dump(2);
    const double parse_n = throughput(budget, pretty.size(), [&] {
      nlohmann::json v = nlohmann::json::parse(pretty);
      g_sink = g_sink + v.size();
    });
    const double write_n = throughput(budget, npretty.size(), [&] {
      std::string out = ndoc.dump(2);
      g_sink = g_sink + out.size();
    });
    row("nlohmann", parse_n, write_n, parse_tovi, write_tovi);
  }
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const double budget = argc > 1 ? std::atof(argv[1]) : 1.0;
  bench_document("session (10k messages)", session_document(), budget);
  bench_document("run state (3k nodes)", run_state_document(), budget);
  return 0;
}
