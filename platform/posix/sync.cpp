// sync.cpp - events, waits for one of several objects, Sleep and critical
// sections.
//
// Every wait runs WaitLoop (core_internal.h): it links itself to each of its
// objects and looks at it, under that object's own lock, and blocks until a
// signal of one of them, a close of one of its handles, a move of the test
// clock or its limit on the GetTickCount scale.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cstring>
#include <new>
#include "core_internal.h"

#include <vplat/testing.h>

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

  // Called with Lock() held.
  bool IsWaitable() const override { return true; }
  bool IsSignalled() const override { return signalled_; }
  void Acquire() override {
    if (!manual_) signalled_ = false;
  }
  bool WakesOne() const override { return !manual_; }

  void Set() {
    Signal([this] { signalled_ = true; });
  }
  void Reset() {
    std::lock_guard g(Lock());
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
  bool signalled_;  // guarded by Lock()
  const std::u16string name_;
};

std::atomic<DWORD> gEarlyTimeouts{0};

bool TakeEarlyTimeout() {
  DWORD n = gEarlyTimeouts.load();
  while (n != 0 && !gEarlyTimeouts.compare_exchange_weak(n, n - 1)) {
  }
  return n != 0;
}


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
  HandleUse<Event> ev(hEvent);
  if (!ev) return FALSE;
  ev->Set();
  return TRUE;
}

VPLAT_API BOOL ResetEvent(HANDLE hEvent) {
  HandleUse<Event> ev(hEvent);
  if (!ev) return FALSE;
  ev->Reset();
  return TRUE;
}

}  // extern "C"

// ---- waits ------------------------------------------------------------------

namespace vplat {
namespace {

// The wait of WaitForMultipleObjects for up to N objects: its arrays are on
// the stack and made for N (most waits name a few objects).
template <size_t N>
DWORD WaitAny(DWORD nCount, const HANDLE* lpHandles, DWORD dwMilliseconds) {
  // The references keep the objects alive while their handles may close.
  std::shared_ptr<KObject> objects[N];
  HANDLE handles[N];
  for (DWORD i = 0; i < nCount; ++i) {
    handles[i] = lpHandles[i];
    objects[i] = HandleGet(handles[i]);
    if (!objects[i]) return WAIT_FAILED;  // ERROR_INVALID_HANDLE set
    if (!objects[i]->IsWaitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  if (dwMilliseconds != 0 && dwMilliseconds != INFINITE && TakeEarlyTimeout()) {
    return WAIT_TIMEOUT;
  }
  // Each object is looked at under its own lock, in the order given, so the
  // result is the lowest index found signalled; an object that may block the
  // wait has the wait linked first, so that a signal or a close after the
  // look wakes it.
  WaitBlock& block = *ThisThreadBlock();
  block.timed = dwMilliseconds != INFINITE;
  WaitLink links[N];
  const bool mayBlock = dwMilliseconds != 0;
  bool closed = false;
  const DWORD r = WaitLoop(dwMilliseconds, &block, false, [&](DWORD* result) {
    for (DWORD i = 0; i < nCount; ++i) {
      KObject* o = objects[i].get();
      std::lock_guard g(o->Lock());
      if (mayBlock && links[i].block == nullptr) {
        links[i].block = &block;
        links[i].handle = handles[i];
        o->LinkLocked(&links[i]);
      }
      if (!HandleIsOpen(handles[i])) {
        closed = true;
        *result = WAIT_FAILED;
        return true;
      }
      if (o->IsSignalled()) {
        o->Acquire();
        *result = WAIT_OBJECT_0 + i;
        return true;
      }
    }
    // A limit of 0 looks once.
    if (!mayBlock) {
      *result = WAIT_TIMEOUT;
      return true;
    }
    return false;
  });
  for (DWORD i = 0; i < nCount; ++i) {
    if (links[i].block != nullptr) objects[i]->Leave(&links[i]);
  }
  if (closed) SetLastError(ERROR_INVALID_HANDLE);
  return r;
}

}  // namespace
}  // namespace vplat

extern "C" {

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
  return nCount <= 4 ? WaitAny<4>(nCount, lpHandles, dwMilliseconds)
                     : WaitAny<MAXIMUM_WAIT_OBJECTS>(nCount, lpHandles, dwMilliseconds);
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
  WaitBlock block;  // woken by nothing but the clock
  WaitLoop(dwMilliseconds, &block, true, [](DWORD*) { return false; });
}

// ---- critical sections ------------------------------------------------------

// Critical sections: the inline enter and leave of vplat/win32.h, exported
// as functions too, and their contended paths on the futex word.
VPLAT_API void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  std::memset(lpCriticalSection, 0, sizeof *lpCriticalSection);
}

VPLAT_API void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  std::memset(lpCriticalSection, 0, sizeof *lpCriticalSection);
}

VPLAT_API void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  VplatEnterCriticalSection(lpCriticalSection);
}

VPLAT_API void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  VplatLeaveCriticalSection(lpCriticalSection);
}

VPLAT_API void PlatCriticalSectionWait(LPCRITICAL_SECTION cs) {
  uint32_t* word = &cs->opaque_.s_.State;
  uint32_t c = __atomic_exchange_n(word, 2, __ATOMIC_ACQUIRE);
  while (c != 0) {
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
    c = __atomic_exchange_n(word, 2, __ATOMIC_ACQUIRE);
  }
}

VPLAT_API void PlatCriticalSectionWake(LPCRITICAL_SECTION cs) {
  syscall(SYS_futex, &cs->opaque_.s_.State, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

VPLAT_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  const ULONG_PTR me = ULONG_PTR(__builtin_thread_pointer());
  if (__atomic_load_n(&cs->opaque_.s_.Owner, __ATOMIC_RELAXED) == me) {
    ++cs->opaque_.s_.Recursion;
    return TRUE;
  }
  uint32_t expected = 0;
  if (!__atomic_compare_exchange_n(&cs->opaque_.s_.State, &expected, 1, 0, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
    return FALSE;
  __atomic_store_n(&cs->opaque_.s_.Owner, me, __ATOMIC_RELAXED);
  cs->opaque_.s_.Recursion = 1;
  return TRUE;
}

}  // extern "C"
