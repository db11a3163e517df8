// Memory benchmarks: a turn's memory work with the default memory set, and the structured store
// with 10k facts for one key.
//
//   memory_bench [turns]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/memory/memory_manager.h"
#include "core/memory/structured_memory.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using tovi::core::MemoryManager;
using tovi::core::StructuredItem;
using tovi::core::StructuredItemKind;
using tovi::core::StructuredItems;
using tovi::core::StructuredMemory;

// Returns the time since `start` in microseconds as a double, so parts of a microsecond survive
// when thousands of turns are summed.
double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

fs::path make_temp_dir() {
  // mkdtemp overwrites the trailing six X characters in place, so the pattern is kept in a mutable
  // string and passed through data(); afterwards the string holds the new folder's path.
  std::string pattern = (fs::temp_directory_path() / "tovi-memory-bench-XXXXXX").string();
  // No benchmark can run without its folder, so a failure ends the process with status 1.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return pattern;
}

// Prints the failed step to stderr and hands `ok` back, so each caller can stop its benchmark with
// one test; it never exits.
bool check(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "%s failed\n", what);
  return ok;
}

// One turn as the agent does it: recall for the message, then record, consolidate and flush.
void bench_default_set(const fs::path& root, int turns) {
  MemoryManager manager = MemoryManager::with_default_memories(root / "memory");
  const char* queries[] = {"Do you remember my name?", "ok", "Can you give me a recap?",
                           "Tell me about the weather in spring"};
  double recall_us = 0;
  double record_us = 0;
  size_t recalled = 0;
  for (int i = 0; i < turns; ++i) {
    const std::string session = "session " + std::to_string(i % 4);
    const std::string user = (i % 3 == 0 ? "My name is Ann and I like tea number " : "Question number ") +
                             std::to_string(i) + " with a little more text in it";
    const std::string reply = "A reply of moderate length that answers question " + std::to_string(i) + ".";
    Clock::time_point start = Clock::now();
    // Only recall falls inside recall_us; record, consolidate and flush are timed together between
    // 63 and 67.
    auto entries = manager.recall(session, queries[i % 4]);
    recall_us += micros_since(start);
    // Any failing step returns before the printout, so partial figures are never shown.
    if (!check(entries.ok(), "recall")) return;
    recalled += entries->size();
    start = Clock::now();
    if (!check(manager.record(session, user, reply).ok(), "record")) return;
    if (!check(manager.consolidate(session).ok(), "consolidate")) return;
    if (!check(manager.flush(session).ok(), "flush")) return;
    record_us += micros_since(start);
  }
  std::printf("default set, %d turns over 4 sessions:\n", turns);
  // Each average divides by `turns`, which main never lets be zero or negative.
  std::printf("  recall                        %9.1f us/turn (%.2f entries/turn)\n", recall_us / turns,
              static_cast<double>(recalled) / turns);
  std::printf("  record+consolidate+flush      %9.1f us/turn\n", record_us / turns);
  std::printf("  whole turn                    %9.1f us/turn\n", (recall_us + record_us) / turns);
}

void bench_structured_10k(const fs::path& root) {
  constexpr int kItems = 10000;
  constexpr int kRounds = 20;
  StructuredMemory store(root / "memory");
  StructuredItems items;
  // Keys run from "preference:thing0" to "preference:thing9999". Each item repeats its map key,
  // has kind Preference and takes i, cast to u128, as its last field.
  for (int i = 0; i < kItems; ++i) {
    std::string key = "preference:thing" + std::to_string(i);
    items[key] = StructuredItem{key, "thing" + std::to_string(i) + " with some words", StructuredItemKind::Preference,
                                static_cast<tovi::u128>(i)};
  }
  // The save is timed once, since only the first write into the empty folder is measured.
  Clock::time_point start = Clock::now();
  if (!check(store.save("big", items).ok(), "save")) return;
  const double save_us = micros_since(start);
  // The file size is read after the save, from the path structured_memory_path gives for key
  // "big".
  const auto file_size = fs::file_size(tovi::core::structured_memory_path(root / "memory", "big"));

  start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    if (!check(store.load("big").ok(), "load")) return;
  }
  const double load_us = micros_since(start) / kRounds;

  start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    const std::string message = "I like thing" + std::to_string(i) + " very much";
    if (!check(store.record("big", message, "ok").ok(), "record")) return;
  }
  const double record_us = micros_since(start) / kRounds;

  start = Clock::now();
  size_t found = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Queries name thing0, thing7 and so on up to thing133 (i * 7), with at most 3 entries
    // returned per call.
    auto entries = store.recall("big", "what about thing" + std::to_string(i * 7) + " words", 3);
    if (!check(entries.ok(), "recall")) return;
    found += entries->size();
  }
  const double recall_us = micros_since(start) / kRounds;

  start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    // The same message each round is the case the printout calls "record without a fact".
    if (!check(store.record("big", "nothing to remember here", "ok").ok(), "record")) return;
  }
  const double no_fact_us = micros_since(start) / kRounds;

  std::printf("structured store, %d items (%.1f KiB file):\n", kItems, static_cast<double>(file_size) / 1024.0);
  std::printf("  save (first write)            %9.1f us\n", save_us);
  std::printf("  load                          %9.1f us/op\n", load_us);
  std::printf("  record with a fact            %9.1f us/op\n", record_us);
  std::printf("  record without a fact         %9.1f us/op\n", no_fact_us);
  std::printf("  recall (limit 3)              %9.1f us/op (%.1f entries/op)\n", recall_us,
              static_cast<double>(found) / kRounds);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi returns 0 for text that is not a number, so a bad or non-positive count falls back to
  // 2000 on the next call.
  const int turns = argc > 1 ? std::atoi(argv[1]) : 2000;
  const fs::path root = make_temp_dir();
  bench_default_set(root, turns > 0 ? turns : 2000);
  bench_structured_10k(root);
  // The error_code overload keeps a failed cleanup from throwing, and the exit status stays 0.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
