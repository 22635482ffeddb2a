// core_internal.h - helpers that the platform core's sources share: handle
// counts for named objects, the errno mapping and the path mapping of
// ordinary files.
#pragma once

#include "kobject.h"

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

// A debugger line written while the platform loads, before any program could
// set a sink: when it goes nowhere now, the channel keeps it and gives it to
// the first sink that is set (debug.cpp).
void DebugLineAtLoad(LPCWSTR text);

}  // namespace vplat

namespace vplat {

// Moves of the test clock (PlatAdvanceTickCount, PlatSetTickCount): their
// count, the wake of every timed wait after a move, and a wait for the next
// move (the serial tick relay's).
uint32_t ClockMoves();
void WakeTimedWaits();
void WaitForClockMove(uint32_t seen);

// CLOCK_MONOTONIC in nanoseconds, and the tick (GetTickCount) at that instant.
int64_t MonotonicNs();
DWORD TickAt(int64_t monotonicNs);

// Blocks until the block's word differs from `seen`, or `deadlineNs`
// (CLOCK_MONOTONIC, absolute; negative: no limit) passed, or (with
// `watchClock`) the clock's count differs from `clockSeen`. A wait linked to
// objects does not watch the clock: a move wakes it through its objects
// (WakeTimedWaits), which costs a blocked wait nothing. May return early.
void BlockOn(WaitBlock* block, uint32_t seen, uint32_t clockSeen, int64_t deadlineNs, bool watchClock);

// The calling thread's wait block (limitwatch.cpp), which each of its waits
// on objects uses: a thread waits for one thing at a time.
WaitBlock* ThisThreadBlock();
// A wait on objects whose remaining limit is at least this long blocks
// without a kernel timer: the limit watch wakes it (limitwatch.cpp).
constexpr DWORD kWatchMinMs = 1000;
// Blocks the calling thread's own block until its word differs from `seen`;
// the watch wakes it at `deadlineNs` (CLOCK_MONOTONIC). False, with nothing
// done, when the watch cannot serve it (another block, or the platform
// unloads). May return early.
bool BlockUnderWatch(WaitBlock* block, uint32_t seen, int64_t deadlineNs);
// The watch's part of fork(): its lock held across, and no watch in the child.
void WatchBeforeFork();
void WatchAfterForkInParent();
void WatchAfterForkInChild();

// Repeats `evaluate` (which returns true and sets *result when done) after
// every wake of `block` until it is done or `ms` milliseconds on the
// GetTickCount scale passed (then WAIT_TIMEOUT). INFINITE waits without
// limit. The word and the clock's count are read before each evaluation, so
// a wake or a move that comes during one ends the next block at once. A
// limited wait reads the clock before its first block (a wait satisfied at
// once reads none) and after each wake that did not end it.
template <class F>
DWORD WaitLoop(DWORD ms, WaitBlock* block, bool watchClock, F evaluate) {
  int64_t mono = 0;
  DWORD last = 0;
  int64_t elapsed = 0;
  for (bool first = true;; first = false) {
    const uint32_t seen = block->word.load(std::memory_order_acquire);
    const uint32_t clock = ClockMoves();
    DWORD result;
    if (evaluate(&result)) return result;
    if (ms == INFINITE) {
      BlockOn(block, seen, clock, -1, false);
      continue;
    }
    mono = MonotonicNs();
    const DWORD now = TickAt(mono);
    if (!first) {
      // Differences of the 32-bit tick, signed: the wrap at 2^32 is harmless
      // and a clock moved backward lengthens the wait.
      elapsed += static_cast<int32_t>(now - last);
    }
    last = now;
    if (elapsed >= static_cast<int64_t>(ms)) return WAIT_TIMEOUT;
    // A move that came after `clock` was read and before the wait was
    // linked to all its objects did not reach it: look again.
    if (!watchClock && ClockMoves() != clock) continue;
    const int64_t remaining = static_cast<int64_t>(ms) - elapsed;
    const int64_t deadline = mono + remaining * 1000000;
    if (!watchClock && remaining >= kWatchMinMs && BlockUnderWatch(block, seen, deadline)) continue;
    BlockOn(block, seen, clock, deadline, watchClock);
  }
}

}  // namespace vplat
