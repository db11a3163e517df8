// Parse and pretty-write throughput of the JSON module on a session-like document (10k messages)
// and a run-state-like document (3k nodes), side by side with the peer libraries that are
// installed (RapidJSON, simdjson, nlohmann::json), with the module's speed as a ratio of theirs.
// Each document is measured twice: as the module writes it (every object's keys in ascending
// order, so reading it back sorts nothing), and with every object's members in descending key
// order, as a writer that keeps its own member order may give them (reading it sorts every object).
//
//   json_bench [seconds-per-library-and-measurement]
//
// Parsing builds each library's own document from the same pretty text (tovi: a json::Value tree;
// RapidJSON: a Document; simdjson: a DOM from a reused parser; nlohmann: a json). Writing writes
// the document each library read from that text pretty, two spaces per level, into a new string.
// MB/s counts the pretty text of each library, for its median run.
//
// Two tables per document and operation:
// - First, all libraries in one process, taking turns run by run; the ratios compare runs made
//   side by side, so they hold while other work on the machine comes and goes.
// - Then ("each library alone in a fresh process"), every library on its own: the bench writes
//   the document's pretty text to a temporary file and runs itself again once per library and
//   operation (`json_bench --alone LIBRARY parse|write FILE SECONDS`, internal); the child reads
//   the file, sets up (for writing: reads the text into its library's document), runs once to
//   warm up, then back to back for the budget, and prints its median MB/s.
// The two can differ: the allocator's state depends on what ran before. In one process, the big
// blocks the libraries map and free (parse stacks, output buffers of several MB) raise glibc's
// trim threshold, which spares every library the heap trims and regrowths it meets in a fresh
// process, where each parse of a big document may give the heap back and fault it in again
// (there a library that allocates per value pays more than one that reuses its buffers).
// Run on a quiet machine, or compare only figures from one sitting.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/unique_fd.h"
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

// One library's part in a measurement: the bytes one run handles, and the run.
struct Contender {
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

// Makes one library's contender for one operation on a pretty text, which the caller keeps for as
// long as the contender runs. Set-up, such as reading the document to write, is done here,
// untimed; the body holds what it needs.
using Prepare = std::function<Contender(const std::string& pretty)>;

// An installed library and how it parses and pretty-writes; `write` is empty for a library that
// writes no pretty text.
struct Library {
  const char* name;
  Prepare parse;
  Prepare write;
};

// The installed libraries, tovi first: each one's set-up and runs, written once for both ways of
// measuring. Parsing builds the library's own document from the text (tovi: a json::Value tree;
// RapidJSON: a Document; simdjson: a DOM from a reused parser; nlohmann: a json). Writing writes
// the document the library read from the text pretty, two spaces per level, into a new string.
std::vector<Library> libraries() {
  std::vector<Library> out;
  out.push_back({"tovi",
                 [](const std::string& pretty) {
                   return Contender{pretty.size(), [&pretty] {
                                      tovi::Result<Value> v = tovi::json::parse(pretty);
                                      if (!v.ok()) std::abort();
                                      g_sink = g_sink + v->size();
                                    }};
                 },
                 [](const std::string& pretty) {
                   auto doc = std::make_shared<const Value>(*tovi::json::parse(pretty));
                   return Contender{pretty.size(), [doc] {
                                      std::string out = tovi::json::write_pretty(*doc);
                                      g_sink = g_sink + out.size();
                                    }};
                 }});
#ifdef TOVI_HAVE_RAPIDJSON
  out.push_back({"RapidJSON",
                 [](const std::string& pretty) {
                   return Contender{pretty.size(), [&pretty] {
                                      rapidjson::Document d;
                                      d.Parse(pretty.data(), pretty.size());
                                      if (d.HasParseError()) std::abort();
                                      g_sink = g_sink + d.MemberCount();
                                    }};
                 },
                 [](const std::string& pretty) {
                   auto doc = std::make_shared<rapidjson::Document>();
                   doc->Parse(pretty.data(), pretty.size());
                   if (doc->HasParseError()) std::abort();
                   auto write = [doc] {
                     rapidjson::StringBuffer buffer;
                     rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
                     writer.SetIndent(' ', 2);
                     doc->Accept(writer);
                     return std::string(buffer.GetString(), buffer.GetSize());
                   };
                   return Contender{write().size(), [write] { g_sink = g_sink + write().size(); }};
                 }});
#endif
#ifdef TOVI_HAVE_SIMDJSON
  out.push_back({"simdjson",
                 [](const std::string& pretty) {
                   auto parser = std::make_shared<simdjson::dom::parser>();
                   auto padded = std::make_shared<const simdjson::padded_string>(pretty);
                   return Contender{pretty.size(), [parser, padded] {
                                      simdjson::dom::element e;
                                      if (parser->parse(*padded).get(e) != simdjson::SUCCESS) std::abort();
                                      g_sink = g_sink + static_cast<size_t>(e.type());
                                    }};
                 },
                 nullptr});
#endif
#ifdef TOVI_HAVE_NLOHMANN
  out.push_back({"nlohmann",
                 [](const std::string& pretty) {
                   return Contender{pretty.size(), [&pretty] {
                                      nlohmann::json v = nlohmann::json::parse(pretty);
                                      g_sink = g_sink + v.size();
                                    }};
                 },
                 [](const std::string& pretty) {
                   auto doc = std::make_shared<const nlohmann::json>(nlohmann::json::parse(pretty));
                   return Contender{doc->dump(2).size(), [doc] {
                                      std::string out = doc->dump(2);
                                      g_sink = g_sink + out.size();
                                    }};
                 }});
#endif
  return out;
}

// What is measured: its name in the tables, its word on a child's command line, and the set-up
// that makes a library's contender for it.
struct Operation {
  const char* what;
  const char* word;
  Prepare Library::*prepare;
};

const Operation kOperations[] = {{"parse", "parse", &Library::parse},
                                 {"pretty write", "write", &Library::write}};

// Prints one measurement: every library's MB/s, and tovi's (the first) as a ratio of each other's.
void report(const char* what, const std::vector<const char*>& names, const std::vector<double>& rates) {
  for (size_t i = 0; i < names.size(); ++i) {
    std::printf("  %-12s %-10s %8.1f MB/s", what, names[i], rates[i]);
    if (i > 0) std::printf("   tovi/%s %.2fx", names[i], rates[0] / rates[i]);
    std::printf("\n");
  }
}

// Writes `v` pretty with every object's members in descending key order.
void write_keys_descending(tovi::json::Writer& w, const Value& v) {
  if (v.is_object()) {
    const tovi::json::Object& members = v.as_object();
    w.begin_object();
    for (auto it = members.end(); it != members.begin();) {
      --it;
      w.key(it->first);
      write_keys_descending(w, it->second);
    }
    w.end_object();
  } else if (v.is_array()) {
    w.begin_array();
    for (const Value& item : v.as_array()) write_keys_descending(w, item);
    w.end_array();
  } else {
    w.value(v);
  }
}

// The pretty text of a document: as the module writes it, or with its keys descending.
std::string pretty_text(const Value& built, bool keys_descending) {
  if (!keys_descending) return tovi::json::write_pretty(built);
  std::string out;
  tovi::json::Writer w(out, tovi::json::Style::Pretty);
  write_keys_descending(w, built);
  return out;
}

// All libraries in one process, taking turns run by run.
void bench_document(const char* name, const Value& built, bool keys_descending, double budget) {
  const std::string compact = tovi::json::write_compact(built);
  const std::string pretty = pretty_text(built, keys_descending);
  std::printf("%s: %zu bytes compact, %zu bytes pretty\n", name, compact.size(), pretty.size());

  // Every contender is set up before the first measurement starts.
  struct Measurement {
    std::vector<const char*> names;
    std::vector<Contender> contenders;
  };
  std::vector<Measurement> measurements(std::size(kOperations));
  for (const Library& library : libraries()) {
    for (size_t i = 0; i < std::size(kOperations); ++i) {
      const Prepare& prepare = library.*kOperations[i].prepare;
      if (!prepare) continue;
      measurements[i].names.push_back(library.name);
      measurements[i].contenders.push_back(prepare(pretty));
    }
  }
#ifndef TOVI_HAVE_RAPIDJSON
  std::printf("  (RapidJSON not found)\n");
#endif
#ifndef TOVI_HAVE_SIMDJSON
  std::printf("  (simdjson not found)\n");
#endif
  for (size_t i = 0; i < std::size(kOperations); ++i) {
    report(kOperations[i].what, measurements[i].names, throughputs(budget, measurements[i].contenders));
  }
}

// A fresh process's side of a measurement alone (`json_bench --alone LIBRARY OPERATION FILE
// SECONDS`): the library reads the text in the file, sets up the operation, runs it once to warm
// up, then back to back for the budget, and prints its median MB/s and nothing else.
int run_alone(std::string_view library, std::string_view word, const char* path, double budget) {
  const tovi::Result<std::string> text = tovi::read_file(path);
  if (!text.ok()) {
    std::fprintf(stderr, "json_bench: %s: %s\n", path, text.error().c_str());
    return 1;
  }
  for (const Library& candidate : libraries()) {
    if (candidate.name != library) continue;
    for (const Operation& operation : kOperations) {
      const Prepare& prepare = candidate.*operation.prepare;
      if (operation.word != word || !prepare) continue;
      std::printf("%.3f\n", throughputs(budget, {prepare(*text)})[0]);
      return 0;
    }
  }
  std::fprintf(stderr, "json_bench: no %.*s %.*s here\n", static_cast<int>(library.size()), library.data(),
               static_cast<int>(word.size()), word.data());
  return 2;
}

// Runs `library`'s `operation` on the text in `path` alone in a fresh process of this program;
// returns the MB/s it printed, or NaN when it failed.
double measure_alone(const char* library, const Operation& operation, const std::string& path, double budget) {
  const double failed = std::numeric_limits<double>::quiet_NaN();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return failed;
  tovi::UniqueFd from_child(ends[0]);
  tovi::UniqueFd to_parent(ends[1]);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", budget);
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) return failed;
  if (pid == 0) {
    const char* argv[] = {"json_bench", "--alone", library, operation.word, path.c_str(), seconds, nullptr};
    if (::dup2(to_parent.get(), STDOUT_FILENO) >= 0) ::execv("/proc/self/exe", const_cast<char**>(argv));
    ::_exit(127);
  }
  to_parent.reset();
  const tovi::Result<std::string> printed = tovi::read_open_file(from_child.get());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!printed.ok() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "json_bench: the %s %s process failed\n", library, operation.word);
    return failed;
  }
  return std::strtod(printed->c_str(), nullptr);
}

// A file under $TMPDIR (or /tmp) holding a text, removed when dropped.
class TempFile {
 public:
  explicit TempFile(std::string_view text) {
    const char* folder = std::getenv("TMPDIR");
    path_ = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/json_bench.XXXXXX";
    tovi::UniqueFd fd(::mkstemp(path_.data()));
    const tovi::Status written =
        fd.valid() ? tovi::write_all(fd.get(), text) : tovi::Status(tovi::fail(std::strerror(errno)));
    if (!written.ok()) {
      std::fprintf(stderr, "json_bench: %s: %s\n", path_.c_str(), written.error().c_str());
      if (fd.valid()) ::unlink(path_.c_str());
      std::exit(1);
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { ::unlink(path_.c_str()); }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Every library alone in a fresh process of its own, one process per library and operation: no
// library's heap state (say, a big freed block that moves the allocator's trim threshold) touches
// another's figures.
void bench_document_alone(const char* name, const Value& built, bool keys_descending, double budget) {
  const TempFile file(pretty_text(built, keys_descending));
  std::printf("%s\n", name);
  for (const Operation& operation : kOperations) {
    std::vector<const char*> names;
    std::vector<double> rates;
    for (const Library& library : libraries()) {
      if (!(library.*operation.prepare)) continue;
      names.push_back(library.name);
      rates.push_back(measure_alone(library.name, operation, file.path(), budget));
    }
    report(operation.what, names, rates);
  }
}

struct Document {
  const char* name;
  Value (*build)();
  bool keys_descending;
};

const Document kDocuments[] = {{"session (10k messages)", session_document, false},
                               {"run state (3k nodes)", run_state_document, false},
                               {"session, keys descending", session_document, true},
                               {"run state, keys descending", run_state_document, true}};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string_view(argv[1]) == "--alone") {
    return run_alone(argv[2], argv[3], argv[4], std::atof(argv[5]));
  }
  const double budget = argc > 1 ? std::atof(argv[1]) : 1.0;
  for (const Document& document : kDocuments) {
    bench_document(document.name, document.build(), document.keys_descending, budget);
  }
  std::printf("\neach library alone in a fresh process:\n");
  for (const Document& document : kDocuments) {
    bench_document_alone(document.name, document.build(), document.keys_descending, budget);
  }
  return 0;
}
