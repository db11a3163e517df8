#include "base/temp_name.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "base/fnv1a.h"
#include "base/unique_fd.h"

namespace tovi {
namespace {

// The leading dot and the library's name mark a temporary file as the library's own; the token
// names the host and pid namespace whose process id follows.
constexpr std::string_view kTempMarker = ".tovi-tmp-";

// How many hex digits a token has; the token of a process that could not learn its host and pid
// namespace is all zeros, which no learnt token is.
constexpr size_t kTokenDigits = 12;
constexpr uint64_t kTokenMask = (uint64_t{1} << (4 * kTokenDigits)) - 1;
constexpr uint64_t kUnknownToken = 0;

// A process id in a name has at most this many digits.
constexpr size_t kMaxPidDigits = 9;

std::atomic<unsigned long> temp_counter{0};

// The process id and the token, learnt once (and again in a child made by fork, which may be in
// another pid namespace: a fork after unshare(CLONE_NEWPID)).
std::atomic<pid_t> cached_pid{0};
constexpr uint64_t kTokenNotLearnt = ~uint64_t{0};
std::atomic<uint64_t> cached_token{kTokenNotLearnt};

void forget_in_child() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] {
      cached_pid.store(0, std::memory_order_relaxed);
      cached_token.store(kTokenNotLearnt, std::memory_order_relaxed);
    });
    return true;
  }();
  (void)registered;
}

// The first line of a small file, or nothing.
std::optional<std::string> first_line(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char buf[128];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(n));
  return std::string(text.substr(0, text.find('\n')));
}

// The token of this process: a hash of the boot's id (one per host and boot) and the identity of
// the pid namespace (one per container), or the unknown token when either cannot be read.
uint64_t learn_token() {
  std::optional<std::string> boot = first_line("/proc/sys/kernel/random/boot_id");
  char ns[128];
  ssize_t ns_size = ::readlink("/proc/self/ns/pid", ns, sizeof ns);
  if (!boot || boot->empty() || ns_size <= 0 || static_cast<size_t>(ns_size) == sizeof ns) return kUnknownToken;
  uint64_t hash = fnv1a(std::string_view(ns, static_cast<size_t>(ns_size)), fnv1a("\n", fnv1a(*boot)));
  hash = (hash ^ (hash >> 48)) & kTokenMask;
  return hash == kUnknownToken ? 1 : hash;
}

uint64_t current_token() {
  forget_in_child();
  uint64_t token = cached_token.load(std::memory_order_relaxed);
  if (token == kTokenNotLearnt) {
    token = learn_token();
    cached_token.store(token, std::memory_order_relaxed);
  }
  return token;
}

std::string token_text(uint64_t token) {
  char text[kTokenDigits + 1];
  std::snprintf(text, sizeof text, "%0*llx", static_cast<int>(kTokenDigits), static_cast<unsigned long long>(token));
  return std::string(text, kTokenDigits);
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool lowercase_hex(std::string_view text) {
  for (char c : text) {
    if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

}  // namespace

std::string temp_file_token() { return token_text(current_token()); }

bool temp_file_token_known(std::string_view token) { return token != token_text(kUnknownToken); }

pid_t temp_file_pid() {
  forget_in_child();
  pid_t pid = cached_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = ::getpid();
    cached_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

std::string new_temp_file_name(std::string_view target) {
  // One after the other (arguments have no order): a process's first name reads the token's
  // files, then asks for the process id.
  const std::string token = temp_file_token();
  const pid_t pid = temp_file_pid();
  return temp_file_name(target, token, pid, temp_counter.fetch_add(1, std::memory_order_relaxed));
}

std::string temp_file_name(std::string_view target, std::string_view token, pid_t pid, uint64_t n) {
  const size_t base = target.rfind('/') + 1;  // 0 when there is no folder part
  std::string name;
  name.reserve(target.size() + 56);
  name.append(target.substr(0, base));
  name += '.';
  name.append(target.substr(base));
  name += kTempMarker;
  name.append(token);
  name += '-';
  name += std::to_string(pid);
  name += '-';
  name += std::to_string(n);
  return name;
}

std::optional<TempFileWriter> temp_file_writer(std::string_view name) {
  // A dot, a target's name of at least one byte, the mark (the last one in the name), then
  // "<token>-<pid>-<n>".
  if (name.empty() || name[0] != '.') return std::nullopt;
  const size_t marker = name.rfind(kTempMarker);
  if (marker == std::string_view::npos || marker < 2) return std::nullopt;
  std::string_view rest = name.substr(marker + kTempMarker.size());
  if (rest.size() <= kTokenDigits || rest[kTokenDigits] != '-') return std::nullopt;
  const std::string_view token = rest.substr(0, kTokenDigits);
  if (!lowercase_hex(token)) return std::nullopt;
  rest.remove_prefix(kTokenDigits + 1);
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid = rest.substr(0, dash);
  if (!all_digits(pid) || !all_digits(rest.substr(dash + 1)) || pid.size() > kMaxPidDigits) return std::nullopt;
  pid_t value = 0;
  for (char c : pid) value = value * 10 + (c - '0');
  return TempFileWriter{token, value};
}

}  // namespace tovi
