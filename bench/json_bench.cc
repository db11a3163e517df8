// Parse and pretty-write throughput of the JSON module on a session-like document (10k messages)
// and a run-state-like document (3k nodes), side by side with the peer libraries that are
// installed (RapidJSON, simdjson, nlohmann::json), with the module's speed as a ratio of theirs.
//
//   json_bench [seconds-per-library-and-measurement]
//
// Parsing builds each library's own document from the same pretty text (tovi: a json::Value tree;
// RapidJSON: a Document; simdjson: a DOM from a reused parser; nlohmann: a json). Writing writes
// the document each library read from that text pretty, two spaces per level, into a new string.
// The libraries of one measurement take turns run by run; MB/s counts the pretty text of each
// library, for its median run, and the ratios compare runs made side by side.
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

// One library's part in a measurement: its name, the bytes one run handles, and the run.
struct Contender {
  const char* library;
  size_t bytes;
  std::function<void()> body;
};

// Runs the contenders in turn, one run each per round, for about `budget` seconds; returns each
// one's MB/s for its median run. Taking turns puts every library through the same moments of the
// machine, so their ratio holds even when other work comes and goes.
std::vector<double> throughputs(double budget, const std::vector<Contender>& contenders) {
  for (const Contender& c : contenders) c.body();  // warm-up
  std::vector<std::vector<double>> runs(contenders.size());
  const auto start = std::chrono::steady_clock::now();
  do {
    for (size_t i = 0; i < contenders.size(); ++i) {
      const auto run = std::chrono::steady_clock::now();
      contenders[i].body();
      runs[i].push_back(seconds_since(run));
    }
  } while (seconds_since(start) < budget * static_cast<double>(contenders.size()));
  std::vector<double> rates;
  for (size_t i = 0; i < contenders.size(); ++i) {
    std::vector<double>& r = runs[i];
    std::nth_element(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(r.size() / 2), r.end());
    rates.push_back(static_cast<double>(contenders[i].bytes) / r[r.size() / 2] / 1e6);
  }
  return rates;
}

volatile size_t g_sink = 0;

// Prints one measurement: every library's MB/s, and tovi's (the first) as a ratio of each other's.
void report(const char* what, const std::vector<Contender>& contenders, const std::vector<double>& rates) {
  for (size_t i = 0; i < contenders.size(); ++i) {
    std::printf("  %-12s %-10s %8.1f MB/s", what, contenders[i].library, rates[i]);
    if (i > 0) std::printf("   tovi/%s %.2fx", contenders[i].library, rates[0] / rates[i]);
    std::printf("\n");
  }
}

void bench_document(const char* name, const Value& built, double budget) {
  const std::string compact = tovi::json::write_compact(built);
  const std::string pretty = tovi::json::write_pretty(built);
  const Value doc = *tovi::json::parse(pretty);  // as read back, like every library's document
  std::printf("%s: %zu bytes compact, %zu bytes pretty\n", name, compact.size(), pretty.size());

  std::vector<Contender> parsers;
  std::vector<Contender> writers;
  parsers.push_back({"tovi", pretty.size(), [&] {
                       tovi::Result<Value> v = tovi::json::parse(pretty);
                       if (!v.ok()) std::abort();
                       g_sink = g_sink + v->size();
                     }});
  writers.push_back({"tovi", pretty.size(), [&] {
                       std::string out = tovi::json::write_pretty(doc);
                       g_sink = g_sink + out.size();
                     }});

#ifdef TOVI_HAVE_RAPIDJSON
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
  parsers.push_back({"RapidJSON", pretty.size(), [&] {
                       rapidjson::Document d;
                       d.Parse(pretty.data(), pretty.size());
                       if (d.HasParseError()) std::abort();
                       g_sink = g_sink + d.MemberCount();
                     }});
  writers.push_back({"RapidJSON", write_rapid().size(), [&] { g_sink = g_sink + write_rapid().size(); }});
#else
  std::printf("  (RapidJSON not found)\n");
#endif

#ifdef TOVI_HAVE_SIMDJSON
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(pretty);
  parsers.push_back({"simdjson", pretty.size(), [&] {
                       simdjson::dom::element e;
                       if (parser.parse(padded).get(e) != simdjson::SUCCESS) std::abort();
                       g_sink = g_sink + static_cast<size_t>(e.type());
                     }});
#else
  std::printf("  (simdjson not found)\n");
#endif

#ifdef TOVI_HAVE_NLOHMANN
  const nlohmann::json ndoc = nlohmann::json::parse(pretty);
  parsers.push_back({"nlohmann", pretty.size(), [&] {
                       nlohmann::json v = nlohmann::json::parse(pretty);
                       g_sink = g_sink + v.size();
                     }});
  writers.push_back({"nlohmann", ndoc.dump(2).size(), [&] {
                       std::string out = ndoc.dump(2);
                       g_sink = g_sink + out.size();
                     }});
#endif

  report("parse", parsers, throughputs(budget, parsers));
  report("pretty write", writers, throughputs(budget, writers));
}

}  // namespace

int main(int argc, char** argv) {
  const double budget = argc > 1 ? std::atof(argv[1]) : 1.0;
  bench_document("session (10k messages)", session_document(), budget);
  bench_document("run state (3k nodes)", run_state_document(), budget);
  return 0;
}
