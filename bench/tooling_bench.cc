// Tool throughput: exec round trips (a trivial command, 100 MB of output) and the file tools
// at 1 KB, 1 MB and 100 MB, all through the default tool executor as the agent loop calls them.
//
//   tooling_bench [scratch folder]   (default: a fresh folder under the system temp folder)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/tooling/shell_process.h"
#include "core/tooling/tool_executor.h"

namespace {

using Clock = std::chrono::steady_clock;
using tovi::core::DefaultToolExecutor;
using tovi::core::ToolContext;
using tovi::core::ToolRegistry;
namespace json = tovi::json;

// Returns the time since `start` in seconds as a double.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Timing {
  double median = 0;
  double best = 0;
};

// Runs `body` `runs` times and sorts the times. The median is element size/2: index 2 of 5, or the
// upper middle, index 150, of 300. `best` is the shortest time. Every caller passes at least 5
// runs, so the vector is never empty.
template <typename F>
Timing measure(int runs, F&& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    Clock::time_point start = Clock::now();
    body();
    times.push_back(seconds_since(start));
  }
  std::sort(times.begin(), times.end());
  return Timing{times[times.size() / 2], times.front()};
}

// Builds a one-key JSON object, for example {"cmd":"true"}.
json::Value args1(const char* key, std::string value) {
  json::Value v = json::Value::object();
  v.set(key, std::move(value));
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path scratch;
  // A folder given on the command line is used as it is and kept. Otherwise mkdtemp makes a fresh
  // one, which is removed at the end.
  if (argc > 1) {
    scratch = argv[1];
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovi-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    scratch = pattern;
  }
  ToolContext context;
  context.workspace_dir = scratch / "task";
  std::filesystem::create_directories(context.workspace_dir);
  ToolRegistry registry = tovi::core::default_tool_registry({});
  DefaultToolExecutor executor;
  // Every call goes through the same registry, executor and context. It returns the tool's result
  // text, which the checks compare or measure.
  auto run = [&](const char* name, const json::Value& args) {
    return executor.execute_tool_call(registry, name, args, context);
  };

  std::printf("output bound per stream: %zu bytes\n", tovi::core::kShellKeepLimit);

  // exec round trip of a command that does nothing.
  json::Value true_args = args1("cmd", "true");
  Timing t = measure(300, [&] {
    // Any other answer aborts, so a time is printed only when every call succeeded.
    if (run("exec", true_args) != "stdout: \nstderr: \nrc: 0") std::abort();
  });
  std::printf("exec `true`: median %.1f us, best %.1f us per call\n", t.median * 1e6, t.best * 1e6);

  // exec of a command printing 100 MB (the tool keeps the bound and drains the rest).
  const double mb100 = 100.0 * 1024 * 1024;
  // 104857600 bytes is 100 × 1024 × 1024, the same amount as mb100.
  json::Value big_args = args1("cmd", "head -c 104857600 /dev/zero");
  size_t result_size = 0;
  t = measure(5, [&] { result_size = run("exec", big_args).size(); });
  // Throughput is mb100 / median / 1 MiB; for example, a median of 0.5 s gives 200 MiB/s.
  std::printf("exec 100 MiB stdout (tool, bounded): median %.1f ms (%.0f MiB/s), result %zu bytes\n",
              t.median * 1e3, mb100 / t.median / (1024 * 1024), result_size);
  t = measure(5, [&] {
    // static_cast<size_t>(-1) is the largest size_t, passed as the keep bound so all output is
    // kept. The exact byte count is then checked.
    auto out = tovi::core::run_shell_command("head -c 104857600 /dev/zero", context.workspace_dir,
                                             static_cast<size_t>(-1));
    if (!out.ok() || out->out.bytes.size() != 104857600u) std::abort();
  });
  std::printf("exec 100 MiB stdout (all kept, runner alone): median %.1f ms (%.0f MiB/s)\n", t.median * 1e3,
              mb100 / t.median / (1024 * 1024));
  t = measure(5, [&] {
    // Two 50 MiB writers (52428800 = 50 × 1048576) run at once, one to stdout in the background
    // and one sent to stderr, and `wait` holds until both end. The two streams together must hold
    // 100 MiB.
    auto out = tovi::core::run_shell_command(
        "head -c 52428800 /dev/zero & head -c 52428800 /dev/zero >&2; wait", context.workspace_dir,
        static_cast<size_t>(-1));
    if (!out.ok() || out->out.bytes.size() + out->err.bytes.size() != 104857600u) std::abort();
  });
  std::printf("exec 50+50 MiB on both streams (all kept, runner alone): median %.1f ms (%.0f MiB/s)\n",
              t.median * 1e3, mb100 / t.median / (1024 * 1024));

  // File tools.
  for (size_t size : {size_t{1} << 10, size_t{1} << 20, size_t{100} << 20}) {
    // The run count shrinks with size: 2000 for 1 KiB, 50 for 1 MiB, 5 for 100 MiB.
    const int runs = size < (size_t{64} << 10) ? 2000 : size < (size_t{10} << 20) ? 50 : 5;
    std::string content(size, 'x');
    // A line feed every 64 bytes gives the content lines; 1 KiB holds 16 of them.
    for (size_t i = 0; i < size; i += 64) content[i] = '\n';
    json::Value write_args = json::Value::object();
    write_args.set("path", "data/blob.txt");
    write_args.set("content", content);
    json::Value read_args = args1("path", "data/blob.txt");
    const double mib = static_cast<double>(size) / (1024 * 1024);
    Timing w = measure(runs, [&] {
      if (run("write_file", write_args) != "File written.") std::abort();
    });
    Timing r = measure(runs, [&] {
      // All writes finish before any read, and each read must return exactly `size` bytes.
      if (run("read_file", read_args).size() != size) std::abort();
    });
    // Sizes under 1 MiB are printed in KiB and microseconds; size >> 10 turns 1024 into 1.
    if (size < (size_t{1} << 20)) {
      std::printf("write_file %zu KiB: median %.1f us, best %.1f us; read_file: median %.1f us, best %.1f us\n",
                  size >> 10, w.median * 1e6, w.best * 1e6, r.median * 1e6, r.best * 1e6);
    } else {
      std::printf("write_file %.0f MiB: median %.2f ms (%.0f MiB/s); read_file: median %.2f ms (%.0f MiB/s)\n", mib,
                  w.median * 1e3, mib / w.median, r.median * 1e3, mib / r.median);
    }
  }

  // Only the folder this run made is removed; a folder given by the user is kept.
  if (argc <= 1) std::filesystem::remove_all(scratch);
  return 0;
}
