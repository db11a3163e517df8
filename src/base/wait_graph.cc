#include "base/wait_graph.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/fork_fresh.h"

namespace tovi {

struct WaitGraphAccess {
  static const LockOwner* holder(const Waitable& on) { return on.holder_.get(); }
};

namespace {

// A recorded wait, in the graph's list of waits.
struct Record {
  LockOwnerRef waiter;
  Waitable* on = nullptr;
  Record* prev = nullptr;
  Record* next = nullptr;
};

struct Graph {
  std::mutex mutex;
  Record waits;  // the head of a circular list of the recorded waits

  Graph() { waits.prev = waits.next = &waits; }
};

// A forked child starts with an empty graph: the works of the parent's other threads are gone.
Graph& graph() { return fork_fresh<Graph>(); }

// Whether `holder` waits, through the recorded waits, for `waiter`: some work it waits for (itself,
// or one reached through the holder of what it or a work it asked for waits for) asked for
// `waiter`. Called with the graph's mutex.
bool waits_for(const Graph& g, const LockOwner* holder, const LockOwner* waiter) {
  std::vector<const LockOwner*> reached{holder};
  for (size_t at = 0; at < reached.size(); ++at) {
    const LockOwner* work = reached[at];
    if (asked_for_by(waiter, work)) return true;
    for (const Record* r = g.waits.next; r != &g.waits; r = r->next) {
      const LockOwner* next = WaitGraphAccess::holder(*r->on);
      if (next == nullptr || !asked_for_by(r->waiter.get(), work)) continue;
      bool seen = false;
      for (const LockOwner* known : reached) seen = seen || known == next;
      if (!seen) reached.push_back(next);
    }
  }
  return false;
}

void unlink(Record* record) {
  record->prev->next = record->next;
  record->next->prev = record->prev;
}

}  // namespace

void Waitable::set_holder(LockOwnerRef holder) {
  LockOwnerRef previous;  // released after the mutex
  Graph& g = graph();
  std::lock_guard<std::mutex> guard(g.mutex);
  previous = std::exchange(holder_, std::move(holder));
}

Wait::Wait(Wait&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}

Wait& Wait::operator=(Wait&& other) noexcept {
  if (this != &other) {
    end();
    record_ = std::exchange(other.record_, nullptr);
  }
  return *this;
}

WaitVerdict Wait::begin(const LockOwnerRef& waiter, Waitable& on) {
  end();
  if (waiter == nullptr) return WaitVerdict::Waits;
  auto* record = new Record{waiter, &on};
  Graph& g = graph();
  std::lock_guard<std::mutex> guard(g.mutex);
  if (const LockOwner* holder = on.holder_.get(); holder != nullptr) {
    WaitVerdict refused = WaitVerdict::Waits;
    if (asked_for_by(waiter.get(), holder)) {
      refused = WaitVerdict::ForItsCaller;
    } else if (waits_for(g, holder, waiter.get())) {
      refused = WaitVerdict::ForItself;
    }
    if (refused != WaitVerdict::Waits) {
      delete record;
      return refused;
    }
  }
  record->prev = g.waits.prev;
  record->next = &g.waits;
  g.waits.prev->next = record;
  g.waits.prev = record;
  record_ = record;
  return WaitVerdict::Waits;
}

void Wait::end() {
  auto* record = static_cast<Record*>(std::exchange(record_, nullptr));
  if (record == nullptr) return;
  {
    Graph& g = graph();
    std::lock_guard<std::mutex> guard(g.mutex);
    unlink(record);
  }
  delete record;
}

}  // namespace tovi
