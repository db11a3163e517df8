#include "base/wait_graph.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "base/fork_fresh.h"

namespace tovi {

// The owners' caller links and the waitables' holders, read and changed with the graph's mutex.
struct WaitGraphAccess {
  static const LockOwner* holder(const Waitable& on) { return on.holder_.get(); }
  static LockOwnerRef& holder_of(Waitable& on) { return on.holder_; }
  static const LockOwner* caller(const LockOwner& work) { return work.caller_.get(); }
  static LockOwnerRef& caller_of(const LockOwner& work) { return work.caller_; }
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

// Whether `work` is `owner` or was asked for by it (through the chain of callers). Called with the
// graph's mutex.
bool asked_for_by(const LockOwner* work, const LockOwner* owner) {
  for (const LockOwner* at = work; at != nullptr; at = WaitGraphAccess::caller(*at)) {
    if (at == owner) return true;
  }
  return false;
}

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

// Checks whether `record->waiter` may wait for `record->on` and, when it may, records the wait.
// Called with the graph's mutex; the caller deletes a record that was refused.
WaitVerdict check_and_link(Graph& g, Record* record) {
  if (const LockOwner* holder = WaitGraphAccess::holder(*record->on); holder != nullptr) {
    if (asked_for_by(record->waiter.get(), holder)) return WaitVerdict::ForItsCaller;
    if (waits_for(g, holder, record->waiter.get())) return WaitVerdict::ForItself;
  }
  record->prev = g.waits.prev;
  record->next = &g.waits;
  g.waits.prev->next = record;
  g.waits.prev = record;
  return WaitVerdict::Waits;
}

// Takes the record out of the list and hands it over, for deletion after the mutex. Called with the
// graph's mutex.
Record* unlink(void*& slot) {
  auto* record = static_cast<Record*>(std::exchange(slot, nullptr));
  if (record == nullptr) return nullptr;
  record->prev->next = record->next;
  record->next->prev = record->prev;
  return record;
}

// Ends the wait recorded in `slot`, if any: unlinked with the graph's mutex, deleted after it.
void end_recorded(void*& slot) {
  Record* record;
  {
    Graph& g = graph();
    std::lock_guard<std::mutex> guard(g.mutex);
    record = unlink(slot);
  }
  delete record;
}

// Stops the process: a waitable is being destroyed while the graph still refers to it.
[[noreturn]] void destroyed_while_waited_for(const char* what) {
  std::fprintf(stderr, "tovi: a waitable was destroyed with %s; a wait must end before what it waits for goes\n",
               what);
  std::abort();
}

}  // namespace

void Waitable::check_unreferenced() const {
  Graph& g = graph();
  std::lock_guard<std::mutex> guard(g.mutex);
  if (holder_ != nullptr) destroyed_while_waited_for("a holder set");
  for (const Record* r = g.waits.next; r != &g.waits; r = r->next) {
    if (r->on == this) destroyed_while_waited_for("a wait still on record");
  }
}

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
  WaitVerdict verdict;
  {
    Graph& g = graph();
    std::lock_guard<std::mutex> guard(g.mutex);
    verdict = check_and_link(g, record);
    if (verdict == WaitVerdict::Waits) record_ = record;
  }
  if (verdict != WaitVerdict::Waits) delete record;
  return verdict;
}

void Wait::end() {
  if (record_ != nullptr) end_recorded(record_);
}

WaitVerdict SentRequest::queue(Waitable& worker) {
  Graph& g = graph();
  auto* record = new Record{nullptr, &worker};
  WaitVerdict verdict = WaitVerdict::Waits;
  Record* ended;
  {
    std::lock_guard<std::mutex> guard(g.mutex);
    ended = unlink(queued_.record_);
    if (sender_ != nullptr) {
      record->waiter = sender_;
      verdict = check_and_link(g, record);
      if (verdict == WaitVerdict::Waits) queued_.record_ = std::exchange(record, nullptr);
    }
  }
  delete ended;
  delete record;  // refused, or the sender waits unrecorded
  return verdict;
}

void SentRequest::take_up(Waitable& worker, const LockOwnerRef& work) {
  Graph& g = graph();
  Record* ended;
  LockOwnerRef previous;  // released after the mutex
  {
    std::lock_guard<std::mutex> guard(g.mutex);
    ended = unlink(queued_.record_);
    WaitGraphAccess::caller_of(*work) = sender_;
    serving_ = work;
    previous = std::exchange(WaitGraphAccess::holder_of(worker), work);
  }
  delete ended;
}

void SentRequest::give_up() {
  Graph& g = graph();
  Record* ended;
  LockOwnerRef sender, cut;  // released after the mutex
  {
    std::lock_guard<std::mutex> guard(g.mutex);
    ended = unlink(queued_.record_);
    sender = std::move(sender_);
    if (serving_ != nullptr) cut = std::move(WaitGraphAccess::caller_of(*serving_));
  }
  delete ended;
}

// The slot is read under the mutex: the sender may give up on another thread meanwhile.
void SentRequest::left_unserved() { end_recorded(queued_.record_); }

}  // namespace tovi
