// core_testutil.h - helpers of the platform core tests: run a blocking call
// on another thread, know when that thread is blocked, and move the tick
// clock until the call returns.
#pragma once

#include <vplat/testing.h>
#include <vplat/win32.h>

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

namespace coretest {

// Blocking calls that never return end the program instead of hanging it.
constexpr auto kHangGuard = std::chrono::seconds(20);

[[noreturn]] inline void Hung(const char* what) {
  std::fprintf(stderr, "FATAL: %s\n", what);
  std::fflush(stderr);
  std::_Exit(2);
}

// The scheduler state letter of one of this process's threads ('S' while it
// sleeps in the kernel, in a futex for example).
inline char ThreadState(DWORD tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto p = s.rfind(')');
  return p == std::string::npos || p + 2 >= s.size() ? '?' : s[p + 2];
}

// A call of `fn` on its own thread, with that thread's id and its last error.
template <class R>
struct Blocked {
  std::atomic<DWORD> tid{0};
  DWORD lastError = 0;
  std::future<R> result;

  template <class F>
  explicit Blocked(F fn) {
    result = std::async(std::launch::async, [this, fn] {
      tid = GetCurrentThreadId();
      R r = fn();
      lastError = GetLastError();
      return r;
    });
  }

  // Returns once the thread has gone to sleep in the kernel (or finished).
  void AwaitAsleep() {
    while (tid.load() == 0) sched_yield();
    while (ThreadState(tid.load()) != 'S' &&
           result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      sched_yield();
    }
  }

  bool Done() { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  // Waits (guarded) for the result.
  R Get() {
    if (result.wait_for(kHangGuard) != std::future_status::ready) Hung("call did not return");
    return result.get();
  }

  // Moves the tick clock by `step` until the call returns. The first moves
  // may come before the call started its wait; that does no harm.
  R AdvanceUntilDone(DWORD step) {
    AwaitAsleep();
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > until) Hung("call did not return while the clock moved");
      PlatAdvanceTickCount(step);
    }
    return result.get();
  }
};

}  // namespace coretest
