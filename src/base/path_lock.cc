#include "base/path_lock.h"

#include <mutex>
#include <system_error>
#include <unordered_map>

#include "base/no_destructor.h"

namespace tovi {

struct PathLock::Entry {
  std::string key;
  std::recursive_mutex mutex;
  size_t users = 0;  // holders and waiters; guarded by the registry's mutex
};

namespace {

// The locks in use, by key. An entry lives while someone holds or waits for it.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, PathLock::Entry*> entries;
};

// A worker may still take a lock while the process exits.
Registry& registry() {
  static NoDestructor<Registry> instance;
  return *instance;
}

}  // namespace

std::string PathLock::key(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
  if (!ec) return canonical.string();
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal().string();
}

PathLock::PathLock(const std::filesystem::path& path) : PathLock(Keyed{}, key(path)) {}

PathLock::PathLock(Keyed, std::string name) {
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> guard(r.mutex);
    Entry*& entry = r.entries[name];
    if (entry == nullptr) {
      entry = new Entry();
      entry->key = std::move(name);
    }
    ++entry->users;
    entry_ = entry;
  }
  entry_->mutex.lock();
}

PathLock::~PathLock() {
  entry_->mutex.unlock();
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  if (--entry_->users == 0) {
    r.entries.erase(entry_->key);
    delete entry_;
  }
}

}  // namespace tovi
