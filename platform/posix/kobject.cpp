// kobject.cpp - the process-wide handle table, the default operations of
// kernel objects, their locks and the wake-up of waits.
//
// A handle value is (generation << 16) | (slot + 1): never 0, below
// 0x80000000 (so never all bits set and never one of the predefined registry
// keys), and printable with %08X. Closing a slot advances its generation and
// puts it at the back of a first-in first-out free list, so a closed value
// comes back only after the slot went round 32768 times.
#include "core_internal.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <unordered_map>
#include <vector>

namespace vplat {

// ---- default operations ---------------------------------------------------

BOOL KObject::Read(void*, DWORD, DWORD*) {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL KObject::Write(const void*, DWORD, DWORD*) {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

DWORD KObject::Seek(LONG, LONG*, DWORD) {
  SetLastError(ERROR_INVALID_HANDLE);
  return INVALID_SET_FILE_POINTER;
}

BOOL KObject::IoControl(DWORD, void*, DWORD, void*, DWORD, DWORD*) {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

// Nothing is pending on an object that does no I/O of its own.
BOOL KObject::Cancel() { return TRUE; }

// ---- handle table -----------------------------------------------------------
//
// Slots live in chunks that are made when first needed and never freed, so a
// lookup reads a slot without the table's lock: it counts itself as a reader
// of the slot, compares the slot's value with the handle and copies the
// reference. A close clears the value first and then waits (yielding) until
// the slot has no reader before it takes the reference out; seq_cst on both
// sides makes sure that either the reader sees the cleared value or the
// close sees the reader. A borrowed lookup (HandleUse) stays a reader for
// the length of its short call instead of copying the reference.

namespace {

constexpr uintptr_t kSlotBits = 16;
constexpr uintptr_t kMaxSlots = (uintptr_t{1} << kSlotBits) - 1;  // slot + 1 fits
constexpr uintptr_t kGenerationMask = 0x7FFF;
constexpr uint32_t kChunkBits = 10;
constexpr uint32_t kChunkSlots = 1u << kChunkBits;
constexpr uint32_t kChunks = (kMaxSlots + kChunkSlots) / kChunkSlots;

struct Slot {
  std::atomic<uintptr_t> value{0};    // the handle value it answers; 0 while free
  std::atomic<uint32_t> readers{0};   // lookups between their count and their copy, borrowed uses
  std::shared_ptr<KObject> object;    // written only while value is 0 and no reader copies
  uintptr_t generation = 0;           // guarded by the table's lock
};

struct Table {
  std::mutex lock;  // inserts and closes
  std::atomic<Slot*> chunks[kChunks] = {};
  uint32_t used = 0;          // slots ever handed out
  std::deque<uint32_t> free;  // oldest freed first
  std::unordered_map<const KObject*, DWORD> counts;
};

Table& T() {
  // Never destroyed: detached threads may close handles after static
  // destructors ran.
  static Table* t = new Table;
  return *t;
}

Slot* SlotAt(const Table& t, uint32_t index) {
  Slot* chunk = t.chunks[index >> kChunkBits].load(std::memory_order_acquire);
  return chunk == nullptr ? nullptr : &chunk[index & (kChunkSlots - 1)];
}

// The slot that a value of the form of a handle points at, or null.
Slot* SlotOf(HANDLE h, const Table& t) {
  const auto v = reinterpret_cast<uintptr_t>(h);
  if (v == 0 || v > 0x7FFFFFFFu) return nullptr;
  const uintptr_t low = v & kMaxSlots;
  if (low == 0) return nullptr;
  return SlotAt(t, static_cast<uint32_t>(low - 1));
}

}  // namespace

HANDLE HandleInsert(std::shared_ptr<KObject> object) {
  if (!object) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  Table& t = T();
  std::lock_guard g(t.lock);
  uint32_t index;
  if (!t.free.empty()) {
    index = t.free.front();
    t.free.pop_front();
  } else if (t.used < kMaxSlots) {
    index = t.used++;
    std::atomic<Slot*>& chunk = t.chunks[index >> kChunkBits];
    if (chunk.load(std::memory_order_relaxed) == nullptr) chunk.store(new Slot[kChunkSlots], std::memory_order_release);
  } else {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return INVALID_HANDLE_VALUE;
  }
  Slot& s = *SlotAt(t, index);
  ++t.counts[object.get()];
  s.object = std::move(object);
  const uintptr_t value = (s.generation << kSlotBits) | (index + 1);
  s.value.store(value, std::memory_order_release);
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KObject> HandleGet(HANDLE h) {
  Slot* s = SlotOf(h, T());
  std::shared_ptr<KObject> object;
  if (s != nullptr) {
    s->readers.fetch_add(1, std::memory_order_seq_cst);
    if (s->value.load(std::memory_order_seq_cst) == reinterpret_cast<uintptr_t>(h)) object = s->object;
    s->readers.fetch_sub(1, std::memory_order_release);
  }
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

KObject* HandleBorrow(HANDLE h, std::atomic<uint32_t>** readers) {
  Slot* s = SlotOf(h, T());
  if (s == nullptr) return nullptr;
  s->readers.fetch_add(1, std::memory_order_seq_cst);
  if (s->value.load(std::memory_order_seq_cst) == reinterpret_cast<uintptr_t>(h)) {
    *readers = &s->readers;
    return s->object.get();
  }
  s->readers.fetch_sub(1, std::memory_order_release);
  return nullptr;
}

bool HandleIsOpen(HANDLE h) {
  const Slot* s = SlotOf(h, T());
  return s != nullptr && s->value.load(std::memory_order_acquire) == reinterpret_cast<uintptr_t>(h);
}

DWORD HandleCountOf(const KObject* object) {
  Table& t = T();
  std::lock_guard g(t.lock);
  auto it = t.counts.find(object);
  return it == t.counts.end() ? 0 : it->second;
}

BOOL HandleClose(HANDLE h) {
  Table& t = T();
  std::shared_ptr<KObject> object;
  bool last = false;
  {
    std::lock_guard g(t.lock);
    Slot* s = SlotOf(h, t);
    const auto v = reinterpret_cast<uintptr_t>(h);
    if (s == nullptr || s->value.load(std::memory_order_relaxed) != v) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    s->value.store(0, std::memory_order_seq_cst);
    // A lookup that counted itself before the value went copies for a few
    // instructions more.
    while (s->readers.load(std::memory_order_seq_cst) != 0) sched_yield();
    object = std::move(s->object);
    s->object.reset();
    s->generation = (s->generation + 1) & kGenerationMask;
    t.free.push_back(static_cast<uint32_t>((v & kMaxSlots) - 1));
    auto it = t.counts.find(object.get());
    if (--it->second == 0) {
      t.counts.erase(it);
      last = true;
    }
  }
  if (last) object->OnLastHandleClosed();
  // A wait on this value notices the close when it looks again.
  object->WakeWaitsOnHandle(h);
  // The object may be destroyed here, outside every platform lock.
  return TRUE;
}

// ---- locks and wake-ups of waits ----------------------------------------------

namespace {

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* limit = nullptr) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, limit, nullptr, 0);
}

// Moves of the test clock: timed waits wait on this word beside their own.
std::atomic<uint32_t> gClockMoves{0};
std::atomic<bool> gNoWaitv{false};  // the kernel lacks futex_waitv

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif
struct FutexWaitv {
  uint64_t val;
  uint64_t uaddr;
  uint32_t flags;
  uint32_t reserved;
};

}  // namespace

void ObjectLock::Contended() {
  while (word_.exchange(2, std::memory_order_acquire) != 0) Futex(&word_, FUTEX_WAIT_PRIVATE, 2);
}

void ObjectLock::WakeOne() { Futex(&word_, FUTEX_WAKE_PRIVATE, 1); }

void KObject::LinkLocked(WaitLink* link) {
  link->prev = nullptr;
  link->next = waiters_;
  if (waiters_ != nullptr) waiters_->prev = link;
  waiters_ = link;
}

void KObject::UnlinkLocked(WaitLink* link) {
  if (link->prev != nullptr) {
    link->prev->next = link->next;
  } else {
    waiters_ = link->next;
  }
  if (link->next != nullptr) link->next->prev = link->prev;
  link->prev = link->next = nullptr;
}

WaitBlock* KObject::MarkOldestLocked(const WaitBlock* besides) {
  // Links are added at the head: the oldest is the last of another block.
  WaitLink* oldest = nullptr;
  for (WaitLink* l = waiters_; l != nullptr; l = l->next)
    if (l->block != besides) oldest = l;
  if (oldest == nullptr) return nullptr;
  oldest->block->word.fetch_add(1, std::memory_order_release);
  return oldest->block;
}

void KObject::Leave(WaitLink* link) {
  WaitBlock* passed = nullptr;
  {
    std::lock_guard g(lock_);
    UnlinkLocked(link);
    // The wake that chose this wait may have been the signal it did not
    // take: another wait gets it (a wait linked twice to the object is not
    // another).
    if (WakesOne() && IsSignalled()) passed = MarkOldestLocked(link->block);
  }
  if (passed != nullptr) WakeBlocks(&passed, 1);
}

void KObject::WakeBlocks(WaitBlock* const* blocks, size_t n) {
  for (size_t i = 0; i < n; ++i) Futex(&blocks[i]->word, FUTEX_WAKE_PRIVATE, 1);
}

void KObject::WakeWaitsOnHandle(HANDLE h) {
  WakeMatching([] {}, [h](const WaitLink* l) { return l->handle == h; });
}

void KObject::WakeTimedWaits() {
  WakeMatching([] {}, [](const WaitLink* l) { return l->block->timed; });
}

uint32_t ClockMoves() { return gClockMoves.load(std::memory_order_acquire); }

// The count first: a wait that links itself to an object after the object
// was passed here sees the new count when it looks at the clock again
// (WaitLoop), since the object's lock orders the two.
void WakeTimedWaits() {
  gClockMoves.fetch_add(1, std::memory_order_seq_cst);
  Futex(&gClockMoves, FUTEX_WAKE_PRIVATE, INT32_MAX);
  std::vector<std::shared_ptr<KObject>> objects;
  {
    Table& t = T();
    std::lock_guard g(t.lock);
    objects.reserve(t.used);
    for (uint32_t i = 0; i < t.used; ++i) {
      Slot* s = SlotAt(t, i);
      if (s != nullptr && s->object) objects.push_back(s->object);
    }
  }
  for (auto& o : objects) o->WakeTimedWaits();
  // Objects whose last handle closed meanwhile go here, outside every lock.
}

void WaitForClockMove(uint32_t seen) {
  while (gClockMoves.load(std::memory_order_acquire) == seen) Futex(&gClockMoves, FUTEX_WAIT_PRIVATE, seen);
}

void BlockOn(WaitBlock* block, uint32_t seen, uint32_t clockSeen, int64_t deadlineNs, bool watchClock) {
  if (deadlineNs < 0) {
    Futex(&block->word, FUTEX_WAIT_PRIVATE, seen);
    return;
  }
  timespec limit;
  limit.tv_sec = static_cast<time_t>(deadlineNs / 1000000000);
  limit.tv_nsec = static_cast<long>(deadlineNs % 1000000000);
  if (watchClock && !gNoWaitv.load(std::memory_order_relaxed)) {
    // Its own word and the clock's: a move of the test clock ends the block.
    FutexWaitv w[2] = {
        {seen, reinterpret_cast<uint64_t>(&block->word), FUTEX_32 | FUTEX_PRIVATE_FLAG, 0},
        {clockSeen, reinterpret_cast<uint64_t>(&gClockMoves), FUTEX_32 | FUTEX_PRIVATE_FLAG, 0},
    };
    if (syscall(SYS_futex_waitv, w, 2, 0, &limit, CLOCK_MONOTONIC) >= 0 || errno != ENOSYS) return;
    gNoWaitv.store(true, std::memory_order_relaxed);
  }
  // One word, with an absolute limit: the cheapest limited block. (Without
  // futex_waitv a Sleep sees a clock move when its real limit ends.)
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&block->word), FUTEX_WAIT_BITSET_PRIVATE, seen, &limit, nullptr,
          FUTEX_BITSET_MATCH_ANY);
}

// ---- fork ---------------------------------------------------------------------

namespace {

std::atomic<unsigned> gForkGeneration{0};

// The table's lock is held across fork(), so that the child's copy is never
// left locked by a thread it does not have; in the child every object's own
// lock and list of waits start afresh, since their holders are gone.
void BeforeFork() {
  T().lock.lock();
  WatchBeforeFork();
}

void AfterForkInParent() {
  WatchAfterForkInParent();
  T().lock.unlock();
}

void AfterForkInChild() {
  WatchAfterForkInChild();
  gForkGeneration.fetch_add(1, std::memory_order_relaxed);
  Table& t = T();
  for (uint32_t i = 0; i < t.used; ++i) {
    Slot* s = SlotAt(t, i);
    if (s == nullptr) continue;
    s->readers.store(0, std::memory_order_relaxed);
    if (s->object) s->object->ResetAfterFork();
  }
  t.lock.unlock();
}

[[maybe_unused]] const int gForkHandlers = pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);

}  // namespace

unsigned ForkGeneration() { return gForkGeneration.load(std::memory_order_relaxed); }

}  // namespace vplat

// ---- exported ---------------------------------------------------------------

extern "C" VPLAT_API BOOL CloseHandle(HANDLE hObject) { return vplat::HandleClose(hObject); }
