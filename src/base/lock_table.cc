#include "base/lock_table.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "base/byte_lock.h"
#include "base/fork_fresh.h"

namespace tovi {
namespace {

// A name of this process: held by one work on one thread, so many times over; kept while works
// wait for it even when no work holds it.
struct NameHold {
  LockOwnerRef owner;  // null: free
  std::thread::id thread;
  size_t depth = 0;
  size_t waiting = 0;
  Waitable waitable;  // its holder is `owner`
};

// A byte of a lock file held (or being taken) by this process, for the names on it.
struct ByteHold {
  LockFd fd;            // the description the kernel's lock is on; set once taken
  bool taking = true;   // its first taker waits for the kernel; other names wait for that
  bool kernel = false;  // false: the file system refused the lock; held within the process only
  size_t names = 1;
};

struct NameKey {
  uint64_t device;
  uint64_t inode;
  std::string name;
};
using NameKeyView = std::tuple<uint64_t, uint64_t, std::string_view>;
struct NameKeyOrder {
  using is_transparent = void;
  static NameKeyView view(const NameKey& key) { return {key.device, key.inode, key.name}; }
  static const NameKeyView& view(const NameKeyView& key) { return key; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return view(a) < view(b);
  }
};
using ByteKey = std::tuple<uint64_t, uint64_t, int64_t>;  // device, inode, offset

struct Table {
  std::mutex mutex;
  std::condition_variable changed;  // a name or byte was let go, or a byte's take ended
  std::map<NameKey, NameHold, NameKeyOrder> names;
  std::map<ByteKey, ByteHold> bytes;
  std::set<std::string, std::less<>> refused_folders;
};

// A forked child starts with an empty table: its parent's locks are not its own (their
// descriptors are closed by their owner, lock_descriptors.h).
Table& table() { return fork_fresh<Table>(); }

NameKeyView key_of(const LockName& name) { return {name.device, name.inode, name.name}; }
ByteKey byte_of(const LockName& name) { return {name.device, name.inode, name.offset}; }

// Frees a name no work holds any more; forgets it when no work waits for it either. With the mutex.
void free_name(Table& t, std::map<NameKey, NameHold, NameKeyOrder>::iterator it) {
  it->second.owner = nullptr;
  it->second.depth = 0;
  it->second.waitable.set_holder(nullptr);
  if (it->second.waiting == 0) t.names.erase(it);
}

}  // namespace

ClaimResult claim_lock_name(const LockName& name, const LockOwnerRef& owner) {
  Table& t = table();
  const std::thread::id thread = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(t.mutex);
  auto it = t.names.find(key_of(name));
  if (it == t.names.end()) it = t.names.try_emplace(NameKey{name.device, name.inode, std::string(name.name)}).first;
  // The name, within the process.
  Wait wait;
  for (;;) {
    NameHold& hold = it->second;
    if (hold.owner == nullptr) break;
    if (hold.owner == owner) {
      auto byte = t.bytes.find(byte_of(name));
      if (byte != t.bytes.end() && !byte->second.taking) {
        ++hold.depth;
        return {Claim::Nested};
      }
      t.changed.wait(lock);  // the work's own hold, still being taken on another thread
      continue;
    }
    // Held by another work here: the entry stays for its holder, whatever `begin` throws.
    const WaitVerdict verdict = hold.thread == thread ? WaitVerdict::ForItsCaller : wait.begin(owner, hold.waitable);
    if (verdict != WaitVerdict::Waits) return {Claim::Refused, verdict};
    ++hold.waiting;
    t.changed.wait(lock);
    --hold.waiting;
  }
  wait.end();
  NameHold& hold = it->second;
  hold.owner = owner;
  hold.thread = thread;
  hold.depth = 1;
  hold.waitable.set_holder(owner);
  // The byte: shared with the process's other names on it, or taken from the kernel.
  for (;;) {
    auto byte = t.bytes.find(byte_of(name));
    if (byte == t.bytes.end()) break;
    if (!byte->second.taking) {
      ++byte->second.names;
      return {Claim::Shared};
    }
    t.changed.wait(lock);
  }
  try {
    t.bytes.try_emplace(byte_of(name));
  } catch (...) {
    free_name(t, it);
    t.changed.notify_all();
    throw;
  }
  return {Claim::TakeByte};
}

bool byte_taken(const LockName& name, LockFd fd, int error) {
  Table& t = table();
  LockFd unused;  // closed after the mutex
  std::lock_guard<std::mutex> guard(t.mutex);
  auto byte = t.bytes.find(byte_of(name));
  t.changed.notify_all();
  if (error == 0 || refused_by_file_system(error)) {
    byte->second.taking = false;
    byte->second.kernel = error == 0;
    byte->second.fd = std::move(fd);
    return true;
  }
  t.bytes.erase(byte);
  free_name(t, t.names.find(key_of(name)));
  unused = std::move(fd);
  return false;
}

LockFd release_lock_name(const LockName& name) {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto it = t.names.find(key_of(name));
  if (it == t.names.end() || --it->second.depth > 0) return LockFd();
  free_name(t, it);
  t.changed.notify_all();
  auto byte = t.bytes.find(byte_of(name));
  if (--byte->second.names > 0) return LockFd();
  LockFd fd = std::move(byte->second.fd);
  if (byte->second.kernel) unlock_byte(fd.get(), name.offset);
  t.bytes.erase(byte);
  return fd;
}

bool first_refusal_in_folder(std::string_view folder) {
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  return t.refused_folders.emplace(folder).second;
}

}  // namespace tovi
