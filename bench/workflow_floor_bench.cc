// The file floor of a workflow run: replays, in plain C calls, the file system work that one traced
// run made (folders made, files opened for writing, bytes written, appends, renames, fsyncs), with
// the same sizes, the same names and in the same order, and times it. bench/workflow_chain.py makes
// the replay script from an strace of one run and runs this on the same file system.
//
//   workflow_floor_bench OPS_FILE FOLDER REPEATS    prints {"median_us":...,"min_us":...,"ops":...}
//
// OPS_FILE holds one call per line, paths relative to the run's workspace:
//   mkdir PATH | open FD PATH | append FD PATH | tmpfile FD FOLDER | write FD BYTES | link FD PATH |
//   close FD | rename FROM TO | fsync FD | unlink PATH
// (tmpfile: an unnamed file in the folder, O_TMPFILE; link: that file given a name.)
// FD is the descriptor number the traced process got; each repeat replays into a fresh workspace
// under FOLDER, whose folders that the run did not make itself are made beforehand, untimed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

enum class Call { Mkdir, Open, Append, Tmpfile, Write, Link, Close, Rename, Fsync, Unlink };

struct Op {
  Call call;
  int fd = -1;
  size_t bytes = 0;
  std::string a, b;  // relative paths
};

std::vector<Op> read_ops(const char* file) {
  std::ifstream in(file);
  std::vector<Op> ops;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    if (!(words >> word)) continue;
    Op op{};
    if (word == "mkdir") {
      op.call = Call::Mkdir;
      words >> op.a;
    } else if (word == "open" || word == "append" || word == "tmpfile") {
      op.call = word == "open" ? Call::Open : word == "append" ? Call::Append : Call::Tmpfile;
      words >> op.fd >> op.a;
    } else if (word == "link") {
      op.call = Call::Link;
      words >> op.fd >> op.a;
    } else if (word == "write") {
      op.call = Call::Write;
      words >> op.fd >> op.bytes;
    } else if (word == "close") {
      op.call = Call::Close;
      words >> op.fd;
    } else if (word == "rename") {
      op.call = Call::Rename;
      words >> op.a >> op.b;
    } else if (word == "fsync") {
      op.call = Call::Fsync;
      words >> op.fd;
    } else if (word == "unlink") {
      op.call = Call::Unlink;
      words >> op.a;
    } else {
      std::fprintf(stderr, "unknown call: %s\n", line.c_str());
      std::exit(2);
    }
    ops.push_back(std::move(op));
  }
  return ops;
}

// The folders the replay needs before it starts: the parents of every path used, except those the
// run makes itself (and what lies below them).
std::set<std::string> folders_needed(const std::vector<Op>& ops) {
  std::set<std::string> made;
  for (const Op& op : ops) {
    if (op.call == Call::Mkdir) made.insert(op.a);
  }
  auto made_by_run = [&](fs::path p) {
    for (; !p.empty(); p = p.parent_path()) {
      if (made.count(p.string())) return true;
    }
    return false;
  };
  std::set<std::string> needed;
  for (const Op& op : ops) {
    if (op.call == Call::Tmpfile && !made_by_run(op.a)) needed.insert(op.a);
    for (const std::string* path : {&op.a, &op.b}) {
      if (path->empty()) continue;
      fs::path parent = fs::path(*path).parent_path();
      if (!parent.empty() && !made_by_run(parent)) needed.insert(parent.string());
    }
  }
  return needed;
}

// Names an O_TMPFILE file: through its descriptor where allowed, else through /proc.
bool link_unnamed(int fd, const std::string& path) {
  if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
  char proc_path[48];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, proc_path, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// One replay into `root`; the paths are made absolute before the clock starts. -1 when a write or a
// link fails (a replay script that does not fit the file system).
double replay(const std::vector<Op>& ops, const fs::path& root, const std::vector<char>& data) {
  fs::create_directories(root);
  for (const std::string& folder : folders_needed(ops)) fs::create_directories(root / folder);
  std::vector<std::string> a(ops.size()), b(ops.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    if (!ops[i].a.empty()) a[i] = (root / ops[i].a).string();
    if (!ops[i].b.empty()) b[i] = (root / ops[i].b).string();
  }
  std::vector<int> fds(4096, -1);
  const auto started = std::chrono::steady_clock::now();
  for (size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    switch (op.call) {
      case Call::Mkdir:
        ::mkdir(a[i].c_str(), 0755);
        break;
      case Call::Open:
        fds[op.fd] = ::open(a[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        break;
      case Call::Append:
        fds[op.fd] = ::open(a[i].c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        break;
      case Call::Tmpfile:
        fds[op.fd] = ::open(a[i].c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
        break;
      case Call::Link:
        if (!link_unnamed(fds[op.fd], a[i])) {
          std::fprintf(stderr, "link failed at op %zu: %s\n", i, std::strerror(errno));
          return -1;
        }
        break;
      case Call::Write:
        if (::write(fds[op.fd], data.data(), op.bytes) != static_cast<ssize_t>(op.bytes)) {
          std::fprintf(stderr, "short write at op %zu: %s\n", i, std::strerror(errno));
          return -1;
        }
        break;
      case Call::Close:
        ::close(fds[op.fd]);
        fds[op.fd] = -1;
        break;
      case Call::Rename:
        ::rename(a[i].c_str(), b[i].c_str());
        break;
      case Call::Fsync:
        ::fsync(fds[op.fd]);
        break;
      case Call::Unlink:
        ::unlink(a[i].c_str());
        break;
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  return std::chrono::duration<double, std::micro>(elapsed).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s OPS_FILE FOLDER REPEATS\n", argv[0]);
    return 2;
  }
  const std::vector<Op> ops = read_ops(argv[1]);
  if (ops.empty()) {
    std::fprintf(stderr, "no calls to replay in %s\n", argv[1]);
    return 2;
  }
  size_t largest = 1;
  for (const Op& op : ops) {
    largest = std::max(largest, op.bytes);
    if (op.fd >= 4096) {
      std::fprintf(stderr, "descriptor %d out of range\n", op.fd);
      return 2;
    }
  }
  const std::vector<char> data(largest, 'x');
  std::string pattern = (fs::path(argv[2]) / "tovi-floor-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path base(pattern);
  const int repeats = std::max(1, std::atoi(argv[3]));
  std::vector<double> times;
  bool failed = replay(ops, base / "warm-up", data) < 0;
  ::sync();  // earlier writes still being flushed would slow the first repeats down
  for (int r = 0; r < repeats && !failed; ++r) {
    times.push_back(replay(ops, base / std::to_string(r), data));
    failed = times.back() < 0;
  }
  fs::remove_all(base);
  if (failed) return 1;
  std::sort(times.begin(), times.end());
  std::printf("{\"median_us\":%.1f,\"min_us\":%.1f,\"ops\":%zu}\n", times[times.size() / 2], times.front(), ops.size());
  return 0;
}
