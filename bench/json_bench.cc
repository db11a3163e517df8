// Parse and pretty-write throughput of the JSON value tree on a session-like document (10k
// messages) and a run-state-like document, side by side with nlohmann::json when it is installed.
//
//   json_bench [seconds-per-measurement]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

#ifdef TOVI_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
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

// Runs `body` repeatedly for about `budget` seconds; returns MB/s over `bytes` per run.
double throughput(double budget, size_t bytes, const std::function<void()>& body) {
  body();  // warm-up
  int runs = 0;
  const auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  do {
    body();
    ++runs;
    elapsed = seconds_since(start);
  } while (elapsed < budget);
  return static_cast<double>(bytes) * runs / elapsed / 1e6;
}

volatile size_t g_sink = 0;

void bench_document(const char* name, const Value& doc, double budget) {
  const std::string compact = tovi::json::write_compact(doc);
  const std::string pretty = tovi::json::write_pretty(doc);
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
  std::printf("  tovi      parse %8.1f MB/s   pretty-write %8.1f MB/s\n", parse_tovi, write_tovi);

#ifdef TOVI_HAVE_NLOHMANN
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
  std::printf("  nlohmann  parse %8.1f MB/s   pretty-write %8.1f MB/s\n", parse_n, write_n);
  std::printf("  ratio     parse %8.2fx       pretty-write %8.2fx\n", parse_tovi / parse_n, write_tovi / write_n);
#else
  std::printf("  (nlohmann::json not found: no comparison)\n");
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const double budget = argc > 1 ? std::atof(argv[1]) : 1.0;
  bench_document("session (10k messages)", session_document(), budget);
  bench_document("run state (3k nodes)", run_state_document(), budget);
  return 0;
}
