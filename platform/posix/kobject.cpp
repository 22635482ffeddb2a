// kobject.cpp - the process-wide handle table, the default operations of
// kernel objects and the wake-up of waits.
//
// A handle value is (generation << 16) | (slot + 1): never 0, below
// 0x80000000 (so never all bits set and never one of the predefined registry
// keys), and printable with %08X. Closing a slot advances its generation and
// puts it at the back of a first-in first-out free list, so a closed value
// comes back only after the slot went round 32768 times.
#include "core_internal.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

namespace {

constexpr uintptr_t kSlotBits = 16;
constexpr uintptr_t kMaxSlots = (uintptr_t{1} << kSlotBits) - 1;  // slot + 1 fits
constexpr uintptr_t kGenerationMask = 0x7FFF;

struct Slot {
  std::shared_ptr<KObject> object;  // null while free
  uintptr_t generation = 0;
};

struct Table {
  std::mutex lock;
  std::vector<Slot> slots;
  std::deque<uint32_t> free;  // oldest freed first
  std::unordered_map<const KObject*, DWORD> counts;
};

Table& T() {
  // Never destroyed: detached threads may close handles after static
  // destructors ran.
  static Table* t = new Table;
  return *t;
}

// The slot index of a value that has the form of a handle, or -1.
long SlotOf(HANDLE h, const Table& t) {
  const auto v = reinterpret_cast<uintptr_t>(h);
  if (v == 0 || v > 0x7FFFFFFFu) return -1;
  const uintptr_t low = v & kMaxSlots;
  if (low == 0 || low > t.slots.size()) return -1;
  const Slot& s = t.slots[low - 1];
  if (!s.object || s.generation != (v >> kSlotBits)) return -1;
  return static_cast<long>(low - 1);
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
  } else if (t.slots.size() < kMaxSlots) {
    index = static_cast<uint32_t>(t.slots.size());
    t.slots.emplace_back();
  } else {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return INVALID_HANDLE_VALUE;
  }
  Slot& s = t.slots[index];
  ++t.counts[object.get()];
  s.object = std::move(object);
  return reinterpret_cast<HANDLE>((s.generation << kSlotBits) | (index + 1));
}

std::shared_ptr<KObject> HandleGet(HANDLE h) {
  Table& t = T();
  std::lock_guard g(t.lock);
  const long i = SlotOf(h, t);
  if (i < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return t.slots[i].object;
}

bool HandleIsOpen(HANDLE h) {
  Table& t = T();
  std::lock_guard g(t.lock);
  return SlotOf(h, t) >= 0;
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
    const long i = SlotOf(h, t);
    if (i < 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    Slot& s = t.slots[i];
    object = std::move(s.object);
    s.object.reset();
    s.generation = (s.generation + 1) & kGenerationMask;
    t.free.push_back(static_cast<uint32_t>(i));
    auto it = t.counts.find(object.get());
    if (--it->second == 0) {
      t.counts.erase(it);
      last = true;
    }
  }
  if (last) object->OnLastHandleClosed();
  // A wait on this value notices the close when it looks again.
  WakeAllWaiters();
  // The object may be destroyed here, outside every platform lock.
  return TRUE;
}

// ---- wake-up of waits ------------------------------------------------------

namespace {

struct Wake {
  std::mutex waitLock;  // WaitLock(): guards the signal state of objects
  std::mutex lock;      // guards epoch and waiters; a leaf lock
  uint64_t epoch = 0;
  std::vector<Waiter*> waiters;
};

Wake& W() {
  static Wake* w = new Wake;  // never destroyed, as the table
  return *w;
}

}  // namespace

std::mutex& WaitLock() { return W().waitLock; }

// Both take only the leaf lock, so they may be called with WaitLock held or not.
void WakeAllWaiters() {
  Wake& w = W();
  std::lock_guard g(w.lock);
  ++w.epoch;
  for (Waiter* waiter : w.waiters) waiter->cv.notify_one();
}

void WakeWaitersOf(const KObject* object) {
  Wake& w = W();
  std::lock_guard g(w.lock);
  ++w.epoch;
  // Waits that name no object (Sleep, the serial clock relay) follow only
  // WakeAllWaiters.
  for (Waiter* waiter : w.waiters) {
    for (size_t i = 0; i < waiter->count; ++i) {
      if (waiter->objects[i] == object) {
        waiter->cv.notify_one();
        break;
      }
    }
  }
}

uint64_t WakeEpoch() {
  Wake& w = W();
  std::lock_guard g(w.lock);
  return w.epoch;
}

void BlockUntilWoken(uint64_t epoch, int64_t realMs, const KObject* const* objects, size_t count) {
  Wake& w = W();
  std::unique_lock g(w.lock);
  auto changed = [&] { return w.epoch != epoch; };
  if (changed()) return;
  Waiter self;
  self.objects = objects;
  self.count = count;
  w.waiters.push_back(&self);
  if (realMs < 0) {
    self.cv.wait(g, changed);
  } else {
    self.cv.wait_for(g, std::chrono::milliseconds(realMs), changed);
  }
  w.waiters.erase(std::find(w.waiters.begin(), w.waiters.end(), &self));
}

// ---- fork ---------------------------------------------------------------------

namespace {

std::atomic<unsigned> gForkGeneration{0};

// The locks of the handle table and of the waits are held across fork(), so
// that the child's copies are never left locked by a thread it does not
// have. Order as everywhere: WaitLock, the table's lock, the waiters' lock.
void BeforeFork() {
  W().waitLock.lock();
  T().lock.lock();
  W().lock.lock();
}

void AfterForkInParent() {
  W().lock.unlock();
  T().lock.unlock();
  W().waitLock.unlock();
}

void AfterForkInChild() {
  gForkGeneration.fetch_add(1, std::memory_order_relaxed);
  // The waits blocked in the parent's other threads are not in this process.
  W().waiters.clear();
  AfterForkInParent();
}

[[maybe_unused]] const int gForkHandlers = pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);

}  // namespace

unsigned ForkGeneration() { return gForkGeneration.load(std::memory_order_relaxed); }

}  // namespace vplat

// ---- exported ---------------------------------------------------------------

extern "C" VPLAT_API BOOL CloseHandle(HANDLE hObject) { return vplat::HandleClose(hObject); }
