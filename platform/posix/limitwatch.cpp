// limitwatch.cpp - each thread's wait block, and the watch that ends the
// long limits of blocked waits.
//
// A limited futex wait arms a kernel timer on every block, which costs the
// waiting thread more than the wake-up itself where timers are expensive (a
// virtual machine). A long limit is a bound that is seldom reached: a wait
// on objects whose remaining limit is at least kWatchMinMs blocks without a
// timer, and one thread of the platform, the watch, wakes it when its limit
// passes. The watch sleeps until the earliest limit it has seen; a wait
// pokes it only when its own limit is earlier than that, which a thread that
// renews the same long limit after each wake never is. So the waits of a
// busy thread cost no timer and no message to the watch, and the watch
// wakes about once per limit. With no limit to watch for kLingerMs the
// watch ends; the next long wait starts it again.
//
// Every thread has one record, made at its first wait and reused by another
// thread after it ends; it holds the thread's wait block (a thread waits for
// one thing at a time) and the limit of its blocked long wait. Records are
// never freed, so the watch can bump a record's word at any time: a late
// bump is a spurious wake, which every wait takes.
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>

#include "core_internal.h"

namespace vplat {
namespace {

constexpr int64_t kNoLimit = INT64_MAX;
constexpr int64_t kLingerMs = 200;

struct ThreadWaits {
  WaitBlock block;
  std::atomic<int64_t> limitNs{kNoLimit};  // the CLOCK_MONOTONIC limit of its blocked long wait
  std::atomic<bool> free{false};           // its thread has ended
  ThreadWaits* next = nullptr;             // the list of all records; written before publication
};

struct Watch {
  std::mutex lock;  // making records, starting and stopping the thread
  std::atomic<ThreadWaits*> records{nullptr};
  // When the watch looks next. kNoLimit while it looks and while it sleeps
  // without limit: a wait with a limit then pokes it.
  std::atomic<int64_t> planned{kNoLimit};
  std::atomic<uint32_t> word{0};  // bumped to poke the watch
  pthread_t thread{};
  bool running = false;  // guarded by lock
  bool joinable = false;  // `thread` is running or ended unjoined; guarded by lock
  std::atomic<bool> stopped{false};  // the platform unloads: limits go back to kernel timers
  std::atomic<bool> leaving{false};  // a fork() waits for the watch to end
  pthread_key_t key{};
  bool keyMade = false;
};

Watch& W() {
  static Watch* w = new Watch;  // never destroyed, as the handle table
  return *w;
}

thread_local ThreadWaits* tWaits = nullptr;

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* limit = nullptr,
           uint32_t bits = 0) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, limit, nullptr, bits);
}

void Fire(ThreadWaits* r) {
  r->block.word.fetch_add(1, std::memory_order_release);
  Futex(&r->block.word, FUTEX_WAKE_PRIVATE, 1);
}

// True when some record has a limit.
bool AnyLimit() {
  for (ThreadWaits* r = W().records.load(std::memory_order_acquire); r != nullptr; r = r->next)
    if (r->limitNs.load(std::memory_order_seq_cst) != kNoLimit) return true;
  return false;
}

// Ends the watch when it has nothing to watch: a wait that sets its limit
// after the look below finds `running` false and starts a new watch.
bool EndIfIdle() {
  Watch& w = W();
  // A fork() holds the lock while it waits for the watch to end: the watch
  // looks again and sees why.
  std::unique_lock g(w.lock, std::try_to_lock);
  if (!g.owns_lock() || w.stopped.load(std::memory_order_relaxed) || AnyLimit()) return false;
  w.running = false;
  return true;
}

void* WatchMain(void*) {
  Watch& w = W();
  pthread_setname_np(pthread_self(), "vplat-watch");
  for (;;) {
    // kNoLimit first: a wait whose limit this look misses reads it (or the
    // plan stored below) and pokes the watch if its limit is earlier.
    w.planned.store(kNoLimit, std::memory_order_seq_cst);
    const uint32_t seen = w.word.load(std::memory_order_seq_cst);
    const bool stopping = w.stopped.load(std::memory_order_seq_cst) || w.leaving.load(std::memory_order_seq_cst);
    const int64_t now = MonotonicNs();
    int64_t next = kNoLimit;
    for (ThreadWaits* r = w.records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
      int64_t limit = r->limitNs.load(std::memory_order_seq_cst);
      if (limit == kNoLimit) continue;
      if (limit <= now || stopping) {
        if (r->limitNs.compare_exchange_strong(limit, kNoLimit, std::memory_order_seq_cst)) Fire(r);
      } else if (limit < next) {
        next = limit;
      }
    }
    if (stopping) return nullptr;
    w.planned.store(next, std::memory_order_seq_cst);
    if (next == kNoLimit) {
      const int64_t end = MonotonicNs() + kLingerMs * 1000000;
      timespec at{static_cast<time_t>(end / 1000000000), static_cast<long>(end % 1000000000)};
      if (Futex(&w.word, FUTEX_WAIT_BITSET_PRIVATE, seen, &at, FUTEX_BITSET_MATCH_ANY) != 0 && errno == ETIMEDOUT &&
          EndIfIdle())
        return nullptr;
    } else {
      timespec at{static_cast<time_t>(next / 1000000000), static_cast<long>(next % 1000000000)};
      Futex(&w.word, FUTEX_WAIT_BITSET_PRIVATE, seen, &at, FUTEX_BITSET_MATCH_ANY);
    }
  }
}

// Starts the watch if it is not running; false when it cannot run (the
// platform unloads, or no thread could be made).
bool EnsureWatch() {
  Watch& w = W();
  std::lock_guard g(w.lock);
  if (w.stopped.load(std::memory_order_relaxed)) return false;
  if (w.running) return true;
  // A watch that ended when it was idle has left (or is leaving) its loop.
  if (w.joinable) pthread_join(w.thread, nullptr);
  // The watch must not take the signals meant for the program's threads.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  w.running = w.joinable = pthread_create(&w.thread, nullptr, WatchMain, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return w.running;
}

void Poke() {
  Watch& w = W();
  w.word.fetch_add(1, std::memory_order_seq_cst);
  Futex(&w.word, FUTEX_WAKE_PRIVATE, 1);
}

void ThreadEnded(void* record) {
  auto* r = static_cast<ThreadWaits*>(record);
  // A wait in a later destructor of this thread takes a record again.
  tWaits = nullptr;
  r->limitNs.store(kNoLimit, std::memory_order_relaxed);
  r->free.store(true, std::memory_order_release);
}

ThreadWaits* MakeRecord() {
  Watch& w = W();
  std::lock_guard g(w.lock);
  if (!w.keyMade) w.keyMade = pthread_key_create(&w.key, ThreadEnded) == 0;
  ThreadWaits* r = nullptr;
  for (ThreadWaits* x = w.records.load(std::memory_order_relaxed); x != nullptr; x = x->next) {
    bool wasFree = true;
    if (x->free.compare_exchange_strong(wasFree, false, std::memory_order_acquire)) {
      r = x;
      break;
    }
  }
  if (r == nullptr) {
    r = new ThreadWaits;
    r->next = w.records.load(std::memory_order_relaxed);
    w.records.store(r, std::memory_order_release);
  }
  if (w.keyMade) pthread_setspecific(w.key, r);
  return r;
}

ThreadWaits* ThisThread() {
  ThreadWaits* r = tWaits;
  if (r == nullptr) r = tWaits = MakeRecord();
  return r;
}

// The platform unloads (dlclose, or the end of the program): the watch
// ends, after it has woken every wait it was watching, which then blocks on
// a kernel timer for the rest of its limit.
__attribute__((destructor)) void StopWatch() {
  Watch& w = W();
  pthread_t thread{};
  bool joinIt = false;
  {
    std::lock_guard g(w.lock);
    w.stopped.store(true, std::memory_order_seq_cst);
    joinIt = w.joinable;
    thread = w.thread;
    w.running = w.joinable = false;
    if (w.keyMade) pthread_key_delete(w.key);
    w.keyMade = false;
  }
  if (!joinIt) return;
  Poke();
  pthread_join(thread, nullptr);
}

}  // namespace

WaitBlock* ThisThreadBlock() { return &ThisThread()->block; }

bool BlockUnderWatch(WaitBlock* block, uint32_t seen, int64_t deadlineNs) {
  Watch& w = W();
  if (w.stopped.load(std::memory_order_relaxed)) return false;
  ThreadWaits* r = ThisThread();
  if (block != &r->block) return false;
  r->limitNs.store(deadlineNs, std::memory_order_seq_cst);
  if (deadlineNs < w.planned.load(std::memory_order_seq_cst)) {
    if (!EnsureWatch()) {
      r->limitNs.store(kNoLimit, std::memory_order_relaxed);
      return false;
    }
    Poke();
  }
  Futex(&block->word, FUTEX_WAIT_PRIVATE, seen);
  r->limitNs.store(kNoLimit, std::memory_order_relaxed);
  return true;
}

// The watch ends before a fork() (it wakes the waits it watched, which then
// wait for the lock to start a new one): a child then has no trace of a
// thread it does not have, and the parent starts a watch again at its next
// long wait.
void WatchBeforeFork() {
  Watch& w = W();
  w.lock.lock();
  if (!w.joinable) return;
  w.leaving.store(true, std::memory_order_seq_cst);
  Poke();
  pthread_join(w.thread, nullptr);
  w.running = w.joinable = false;
  w.leaving.store(false, std::memory_order_seq_cst);
}

void WatchAfterForkInParent() { W().lock.unlock(); }

// The child has none of the other threads: their records stay taken (a
// few) and their limits are dropped. It starts no watch: its long limits are
// kept by kernel timers (a child that starts threads of its own is rare,
// and the thread sanitizer does not follow one).
void WatchAfterForkInChild() {
  Watch& w = W();
  w.running = w.joinable = false;
  w.stopped.store(true, std::memory_order_relaxed);
  w.planned.store(kNoLimit, std::memory_order_relaxed);
  for (ThreadWaits* r = w.records.load(std::memory_order_relaxed); r != nullptr; r = r->next)
    r->limitNs.store(kNoLimit, std::memory_order_relaxed);
  w.lock.unlock();
}

}  // namespace vplat
