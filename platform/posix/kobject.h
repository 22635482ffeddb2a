// kobject.h - the platform's kernel objects and its process-wide handle table.
//
// Every HANDLE names one entry of a table of KObject references. An object
// lives as long as some handle or some running operation (a wait, a blocked
// read) holds a reference, so closing a handle under a blocked call never
// frees memory that the call still uses. Handle values carry a generation so
// that a stale value fails with ERROR_INVALID_HANDLE instead of reaching a
// newer object.
#pragma once

#include <vplat/win32.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace vplat {

// How many fork()s lie between the process that loaded the platform and this
// one: 0 there, one more in each child. Read without a lock.
unsigned ForkGeneration();

// The lock of one object: a futex word (0 free, 1 held, 2 held and wanted).
// Held only for a few instructions; never while calling out.
class ObjectLock {
 public:
  void lock() {
    uint32_t free = 0;
    if (!word_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed)) Contended();
  }
  void unlock() {
    if (word_.exchange(0, std::memory_order_release) == 2) WakeOne();
  }
  // In the child of a fork(): a holder that fork() did not copy is gone.
  void ResetAfterFork() { word_.store(0, std::memory_order_relaxed); }

 private:
  void Contended();
  void WakeOne();
  std::atomic<uint32_t> word_{0};
};

// A blocked wait, on its thread's stack: every wake of one of its objects
// adds one to the word, under that object's lock, and then wakes the futex
// of the word after the lock is released. (That late wake may reach the
// address after the wait has returned; futex users take spurious wakes.)
struct WaitBlock {
  std::atomic<uint32_t> word{0};
  bool timed = false;  // limited: a move of the test clock wakes it
};
// One object of a blocked wait, in that object's list of waits.
struct WaitLink {
  WaitBlock* block = nullptr;
  HANDLE handle = nullptr;  // the handle the wait names the object by
  WaitLink* prev = nullptr;
  WaitLink* next = nullptr;
};

class KObject : public std::enable_shared_from_this<KObject> {
 public:
  virtual ~KObject() = default;

  // True in the child of a fork() for an object made before it: the child
  // has a copy of the object but not the parent's threads, and a device it
  // shares with the parent is the parent's to drive. Such objects end their
  // life without calling drivers or changing the device (see each kind).
  bool Inherited() const { return generation_ != ForkGeneration(); }
  // File-like operations. The defaults fail with ERROR_INVALID_HANDLE (the
  // object is not of that kind), except Cancel, which returns TRUE (nothing
  // is pending). Each sets the last error itself on failure.
  virtual BOOL Read(void* buffer, DWORD size, DWORD* got);
  virtual BOOL Write(const void* data, DWORD size, DWORD* written);
  virtual DWORD Seek(LONG distance, LONG* distanceHigh, DWORD method);
  virtual BOOL IoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                         DWORD* returned);
  virtual BOOL Cancel();

  // Called once when the last handle of the object is closed (CloseHandle),
  // on the closing thread, with no platform lock held. Serial ports use it
  // to make a WaitCommEvent blocked in another thread fail at once.
  virtual void OnLastHandleClosed() {}

  // Waitable objects override these three. IsSignalled and Acquire are
  // called with Lock() held. IsSignalled tells whether a wait would be
  // satisfied now; Acquire is called when a wait is satisfied by this object
  // (auto-reset events reset themselves there).
  virtual bool IsWaitable() const { return false; }
  virtual bool IsSignalled() const { return false; }
  virtual void Acquire() {}
  // True for objects that one satisfied wait takes (auto-reset events): a
  // signal wakes one of their waits, the oldest, and a wait that leaves such
  // an object signalled when it ends (it returned another object, timed out
  // or failed) passes the wake on to another (Leave).
  virtual bool WakesOne() const { return false; }

  // Guards the object's signal state and its list of waits. Each object has
  // its own: unrelated objects never meet on a lock.
  ObjectLock& Lock() { return lock_; }
  // Adds and removes a blocked wait's link; Lock() held.
  void LinkLocked(WaitLink* link);
  void UnlinkLocked(WaitLink* link);
  // Unlinks a blocked wait's link when the wait ends, passing the wake on
  // (see WakesOne); takes Lock().
  void Leave(WaitLink* link);
  // Changes the signal state with `change` under Lock(), and then, with the
  // lock released, wakes every wait on the object (one, see WakesOne).
  template <class F>
  void Signal(F change) {
    if (!WakesOne()) {
      WakeMatching(change, [](const WaitLink*) { return true; });
      return;
    }
    WaitBlock* woken = nullptr;
    {
      std::lock_guard g(lock_);
      change();
      woken = MarkOldestLocked(nullptr);
    }
    if (woken != nullptr) WakeBlocks(&woken, 1);
  }
  // Wakes the waits that name the object by h (h was just closed), so that
  // they look again and fail; the waits on its other handles sleep on.
  void WakeWaitsOnHandle(HANDLE h);
  // Wakes its limited waits (the test clock moved).
  void WakeTimedWaits();
  // In the child of a fork(): the lock free, the parent's waits forgotten.
  void ResetAfterFork() {
    lock_.ResetAfterFork();
    waiters_ = nullptr;
  }

 private:
  static constexpr size_t kWakeBatch = 16;
  // Runs `change` under Lock(), marks each wait that `wanted` picks, and
  // then, with the lock released, wakes them.
  template <class F, class P>
  void WakeMatching(F change, P wanted) {
    WaitBlock* woken[kWakeBatch];
    size_t n = 0;
    std::vector<WaitBlock*> more;  // past the first kWakeBatch waits (rare)
    {
      std::lock_guard g(lock_);
      change();
      for (WaitLink* l = waiters_; l != nullptr; l = l->next) {
        if (!wanted(l)) continue;
        l->block->word.fetch_add(1, std::memory_order_release);
        if (n < kWakeBatch) {
          woken[n++] = l->block;
        } else {
          more.push_back(l->block);
        }
      }
    }
    WakeBlocks(woken, n);
    WakeBlocks(more.data(), more.size());
  }
  // Wakes the futexes of n blocks; no lock held.
  static void WakeBlocks(WaitBlock* const* blocks, size_t n);
  // Marks the oldest wait other than `besides` as woken and returns its
  // block (null: none); Lock() held.
  WaitBlock* MarkOldestLocked(const WaitBlock* besides);

  const unsigned generation_ = ForkGeneration();
  ObjectLock lock_;
  WaitLink* waiters_ = nullptr;  // guarded by lock_
};

// Handle table.
HANDLE HandleInsert(std::shared_ptr<KObject> object);  // INVALID_HANDLE_VALUE if full
// The object of a handle, or null with ERROR_INVALID_HANDLE set.
std::shared_ptr<KObject> HandleGet(HANDLE h);
template <class T>
std::shared_ptr<T> HandleGetAs(HANDLE h) {
  auto p = std::dynamic_pointer_cast<T>(HandleGet(h));
  if (!p) SetLastError(ERROR_INVALID_HANDLE);
  return p;
}
// The object of h counted as in use by the caller (its slot's reader count
// raised), or null with *readers untouched: see HandleUse.
KObject* HandleBorrow(HANDLE h, std::atomic<uint32_t>** readers);

// The object of a handle for one short call that never blocks and never
// takes the handle table's lock (SetEvent, ResetEvent): no reference is
// taken, the slot's reader count holds a close of the handle off until the
// call ends (the close waits for it). Null, with ERROR_INVALID_HANDLE set,
// when h names no object of type T.
template <class T>
class HandleUse {
 public:
  explicit HandleUse(HANDLE h) {
    KObject* o = HandleBorrow(h, &readers_);
    if (o != nullptr) {
      if constexpr (std::is_final_v<T>) {
        if (typeid(*o) == typeid(T)) object_ = static_cast<T*>(o);
      } else {
        object_ = dynamic_cast<T*>(o);
      }
      if (object_ == nullptr) Return();
    }
    if (object_ == nullptr) SetLastError(ERROR_INVALID_HANDLE);
  }
  ~HandleUse() {
    if (object_ != nullptr) Return();
  }
  HandleUse(const HandleUse&) = delete;
  HandleUse& operator=(const HandleUse&) = delete;
  explicit operator bool() const { return object_ != nullptr; }
  T* operator->() const { return object_; }

 private:
  void Return() { readers_->fetch_sub(1, std::memory_order_release); }
  std::atomic<uint32_t>* readers_ = nullptr;
  T* object_ = nullptr;
};
// True while h still names a live entry (used by waits to notice a close).
// HandleGet and HandleIsOpen take no lock; inserts and closes do.
bool HandleIsOpen(HANDLE h);
BOOL HandleClose(HANDLE h);

// Tick clock on the GetTickCount scale (see vplat/testing.h).
DWORD TickNow();

}  // namespace vplat
