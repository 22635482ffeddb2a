// sync.cpp - events, waits for one of several objects, Sleep and critical
// sections.
//
// Every wait runs WaitLoop (core_internal.h): it looks at its objects under
// WaitLock(), and blocks until the next WakeAllWaiters (a signal, a close, a
// move of the tick clock) or until its limit on the GetTickCount scale.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <new>
#include "core_internal.h"

#include <vplat/hooks.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace vplat {
namespace {

class Event;

// Named events by name. Lock order: this lock, then the handle table's.
struct Names {
  std::mutex lock;
  std::map<std::u16string, std::weak_ptr<Event>> events;
};

Names& N() {
  static Names* n = new Names;  // never destroyed, as the handle table
  return *n;
}

class Event final : public KObject {
 public:
  Event(bool manual, bool initial, std::u16string name)
      : manual_(manual), signalled_(initial), name_(std::move(name)) {}

  // Called with WaitLock() held.
  bool IsWaitable() const override { return true; }
  bool IsSignalled() const override { return signalled_; }
  void Acquire() override {
    if (!manual_) signalled_ = false;
  }

  void Set() {
    {
      std::lock_guard g(WaitLock());
      signalled_ = true;
    }
    WakeAllWaiters();
  }
  void Reset() {
    std::lock_guard g(WaitLock());
    signalled_ = false;
  }

  // The name goes with the last handle, as on Win32, unless a CreateEventW
  // of the same name has meanwhile opened a new handle to this object.
  void OnLastHandleClosed() override {
    if (name_.empty()) return;
    Names& n = N();
    std::lock_guard g(n.lock);
    auto it = n.events.find(name_);
    if (it == n.events.end() || HandleCountOf(this) != 0) return;
    auto current = it->second.lock();
    if (!current || current.get() == this) n.events.erase(it);
  }

 private:
  const bool manual_;
  bool signalled_;  // guarded by WaitLock()
  const std::u16string name_;
};

std::atomic<DWORD> gEarlyTimeouts{0};

bool TakeEarlyTimeout() {
  DWORD n = gEarlyTimeouts.load();
  while (n != 0 && !gEarlyTimeouts.compare_exchange_weak(n, n - 1)) {
  }
  return n != 0;
}

// The critical section's storage, inside the caller's CRITICAL_SECTION. The
// owner is read without the lock only to compare it with the reading thread:
// a thread stores itself there on entering and clears it before leaving, so
// it can find itself there only while it holds the section.
struct FastSection {
  std::atomic<uint32_t> state{0};
  std::atomic<pthread_t> owner{};
  uint32_t recursion = 0;
};
static_assert(sizeof(FastSection) <= sizeof(CRITICAL_SECTION), "CRITICAL_SECTION too small");
static_assert(alignof(FastSection) <= alignof(CRITICAL_SECTION), "CRITICAL_SECTION not aligned");
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex word");

FastSection* SectionOf(LPCRITICAL_SECTION cs) { return std::launder(reinterpret_cast<FastSection*>(cs->opaque_.bytes)); }

}  // namespace
}  // namespace vplat

using namespace vplat;

extern "C" {

// ---- events -----------------------------------------------------------------

VPLAT_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState,
                              LPCWSTR lpName) {
  if (!lpName || !*lpName) {
    HANDLE h = HandleInsert(std::make_shared<Event>(bManualReset, bInitialState, u""));
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    SetLastError(ERROR_SUCCESS);
    return h;
  }
  std::u16string name(lpName);
  Names& n = N();
  std::lock_guard g(n.lock);
  auto it = n.events.find(name);
  std::shared_ptr<Event> existing = it == n.events.end() ? nullptr : it->second.lock();
  if (existing) {
    HANDLE h = HandleInsert(existing);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    SetLastError(ERROR_ALREADY_EXISTS);
    return h;
  }
  auto ev = std::make_shared<Event>(bManualReset, bInitialState, name);
  HANDLE h = HandleInsert(ev);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  n.events[name] = ev;
  SetLastError(ERROR_SUCCESS);
  return h;
}

VPLAT_API HANDLE OpenEventW(DWORD, BOOL, LPCWSTR lpName) {
  if (!lpName || !*lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Names& n = N();
  std::lock_guard g(n.lock);
  auto it = n.events.find(lpName);
  std::shared_ptr<Event> existing = it == n.events.end() ? nullptr : it->second.lock();
  if (!existing) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  HANDLE h = HandleInsert(existing);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

VPLAT_API BOOL SetEvent(HANDLE hEvent) {
  auto ev = HandleGetAs<Event>(hEvent);
  if (!ev) return FALSE;
  ev->Set();
  return TRUE;
}

VPLAT_API BOOL ResetEvent(HANDLE hEvent) {
  auto ev = HandleGetAs<Event>(hEvent);
  if (!ev) return FALSE;
  ev->Reset();
  return TRUE;
}

// ---- waits ------------------------------------------------------------------

VPLAT_API DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                       DWORD dwMilliseconds) {
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (bWaitAll) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  // The references keep the objects alive while their handles may close.
  std::shared_ptr<KObject> objects[MAXIMUM_WAIT_OBJECTS];
  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < nCount; ++i) {
    handles[i] = lpHandles[i];
    objects[i] = HandleGet(handles[i]);
    if (!objects[i]) return WAIT_FAILED;  // ERROR_INVALID_HANDLE set
    bool waitable;
    {
      std::lock_guard g(WaitLock());
      waitable = objects[i]->IsWaitable();
    }
    if (!waitable) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  if (dwMilliseconds != 0 && dwMilliseconds != INFINITE && TakeEarlyTimeout()) {
    return WAIT_TIMEOUT;
  }
  bool closed = false;
  const DWORD r = WaitLoop(dwMilliseconds, [&](DWORD* result) {
    std::lock_guard g(WaitLock());
    for (DWORD i = 0; i < nCount; ++i) {
      if (!HandleIsOpen(handles[i])) {
        closed = true;
        *result = WAIT_FAILED;
        return true;
      }
      if (objects[i]->IsSignalled()) {
        objects[i]->Acquire();
        *result = WAIT_OBJECT_0 + i;
        return true;
      }
    }
    // A limit of 0 looks once.
    if (dwMilliseconds == 0) {
      *result = WAIT_TIMEOUT;
      return true;
    }
    return false;
  });
  if (closed) SetLastError(ERROR_INVALID_HANDLE);
  return r;
}

VPLAT_API DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

VPLAT_API void PlatInjectEarlyTimeouts(DWORD dwCount) { gEarlyTimeouts.store(dwCount); }

VPLAT_API void Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    sched_yield();
    return;
  }
  WaitLoop(dwMilliseconds, [](DWORD*) { return false; });
}

// ---- critical sections ------------------------------------------------------

// Critical sections: a recursive lock of one futex word (0 free, 1 held,
// 2 held with waiters), the owning thread and the recursion depth. The
// uncontended enter and leave are one atomic operation each.
VPLAT_API void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  new (lpCriticalSection->opaque_.bytes) FastSection();
}

VPLAT_API void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  SectionOf(lpCriticalSection)->~FastSection();
}

VPLAT_API void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  FastSection* cs = SectionOf(lpCriticalSection);
  const pthread_t me = pthread_self();
  if (cs->owner.load(std::memory_order_relaxed) == me) {
    ++cs->recursion;
    return;
  }
  uint32_t c = 0;
  if (!cs->state.compare_exchange_strong(c, 1, std::memory_order_acquire)) {
    if (c != 2) c = cs->state.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&cs->state), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
      c = cs->state.exchange(2, std::memory_order_acquire);
    }
  }
  cs->owner.store(me, std::memory_order_relaxed);
  cs->recursion = 1;
}

VPLAT_API void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  FastSection* cs = SectionOf(lpCriticalSection);
  if (--cs->recursion != 0) return;
  cs->owner.store(pthread_t{}, std::memory_order_relaxed);
  if (cs->state.exchange(0, std::memory_order_release) == 2)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&cs->state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

VPLAT_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  FastSection* cs = SectionOf(lpCriticalSection);
  const pthread_t me = pthread_self();
  if (cs->owner.load(std::memory_order_relaxed) == me) {
    ++cs->recursion;
    return TRUE;
  }
  uint32_t c = 0;
  if (!cs->state.compare_exchange_strong(c, 1, std::memory_order_acquire)) return FALSE;
  cs->owner.store(me, std::memory_order_relaxed);
  cs->recursion = 1;
  return TRUE;
}

}  // extern "C"
