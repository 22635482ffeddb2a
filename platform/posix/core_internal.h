// core_internal.h - helpers that the platform core's sources share: handle
// counts for named objects, the errno mapping and the path mapping of
// ordinary files.
#pragma once

#include "kobject.h"

#include <condition_variable>
#include <cstdint>
#include <string>

namespace vplat {

// How many open handles name the object (0 once the last one is closed).
// Takes the handle table's lock; never call it with that lock held.
DWORD HandleCountOf(const KObject* object);

// The Win32 error code for an errno value of a failed file or device call.
DWORD Win32ErrorFromErrno(int err);

// The POSIX path of an ordinary file name: UTF-8, '\\' taken as '/', and a
// first component "TEMP" (any case) replaced by $TMPDIR or /tmp.
std::string MapFilePath(LPCWSTR name);

}  // namespace vplat

namespace vplat {

// The wake-up generation of the waits. A waiter reads it before it looks at
// its objects and then blocks in BlockUntilWoken with that value: any
// WakeAllWaiters after the read ends the block, so no signal is missed.
uint64_t WakeEpoch();
// A blocked wait: woken by WakeAllWaiters, and by WakeWaitersOf one of its
// objects.
struct Waiter {
  std::condition_variable cv;
  const KObject* const* objects = nullptr;
  size_t count = 0;
};
// Blocks until the generation differs from `epoch`, or until `realMs`
// milliseconds of real time passed (negative: no limit). A wait that names
// its objects is woken only by signals of those (and by WakeAllWaiters).
void BlockUntilWoken(uint64_t epoch, int64_t realMs, const KObject* const* objects = nullptr, size_t count = 0);

// Repeats `evaluate` (which returns true and sets *result when done) after
// every wake-up until it is done or `ms` milliseconds on the GetTickCount
// scale passed (then WAIT_TIMEOUT). INFINITE waits without limit.
template <class F>
DWORD WaitLoop(DWORD ms, F evaluate, const KObject* const* objects = nullptr, size_t count = 0) {
  DWORD last = TickNow();
  int64_t elapsed = 0;
  for (;;) {
    const uint64_t epoch = WakeEpoch();
    DWORD result;
    if (evaluate(&result)) return result;
    if (ms == INFINITE) {
      BlockUntilWoken(epoch, -1, objects, count);
      continue;
    }
    // Differences of the 32-bit tick, signed: the wrap at 2^32 is harmless
    // and a clock moved backward lengthens the wait.
    const DWORD now = TickNow();
    elapsed += static_cast<int32_t>(now - last);
    last = now;
    if (elapsed >= static_cast<int64_t>(ms)) return WAIT_TIMEOUT;
    BlockUntilWoken(epoch, static_cast<int64_t>(ms) - elapsed, objects, count);
  }
}

}  // namespace vplat
