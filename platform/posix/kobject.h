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

#include <condition_variable>
#include <memory>
#include <mutex>

namespace vplat {

// How many fork()s lie between the process that loaded the platform and this
// one: 0 there, one more in each child. Read without a lock.
unsigned ForkGeneration();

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

  // Waitable objects override these three. They are called with WaitLock()
  // held. IsSignalled tells whether a wait would be satisfied now; Acquire
  // is called when a wait is satisfied by this object (auto-reset events
  // reset themselves there).
  virtual bool IsWaitable() const { return false; }
  virtual bool IsSignalled() const { return false; }
  virtual void Acquire() {}

 private:
  const unsigned generation_ = ForkGeneration();
};

// One lock guards the signal state of every object, so that "wait for any of
// n objects" is free of lost wake-ups; each blocked wait has a condition
// variable of its own, and a signal wakes only the waits on that object.
std::mutex& WaitLock();
// Wakes every waiter so it re-evaluates its objects (after a close, or a
// move of the tick clock). Call with or without WaitLock held.
void WakeAllWaiters();
// Wakes only the waits that look at this object (after it was signalled).
void WakeWaitersOf(const KObject* object);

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
// True while h still names a live entry (used by waits to notice a close).
bool HandleIsOpen(HANDLE h);
BOOL HandleClose(HANDLE h);

// Tick clock on the GetTickCount scale (see vplat/testing.h).
DWORD TickNow();

}  // namespace vplat
