// Events and waits: manual and auto reset, names, wait for any in array
// order, argument errors, time limits on the moved tick clock (across its
// wrap too), long limits on the real clock, injected early time-outs, and
// handles closed under a wait.
#include "platform/core_testutil.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

using coretest::Blocked;

namespace {

struct Handles {
  std::vector<HANDLE> hs;
  HANDLE Add(HANDLE h) {
    hs.push_back(h);
    return h;
  }
  ~Handles() {
    for (HANDLE h : hs) CloseHandle(h);
  }
};

TEST(CoreEvents, ManualResetStaysSignalledUntilReset) {
  Handles k;
  HANDLE on = k.Add(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  HANDLE off = k.Add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  EXPECT_EQ(WaitForSingleObject(on, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(on, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(off, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(off));
  EXPECT_EQ(WaitForSingleObject(off, 1000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(off, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(off));
  EXPECT_EQ(WaitForSingleObject(off, 0), WAIT_TIMEOUT);
}

TEST(CoreEvents, AutoResetIsConsumedByTheWaitThatReturnsIt) {
  Handles k;
  HANDLE a = k.Add(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  SetEvent(a);
  SetEvent(a);  // does not count
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
}

TEST(CoreEvents, OneSetReleasesOneWaiterOfAnAutoResetEvent) {
  Handles k;
  HANDLE a = k.Add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::atomic<int> released{0};
  auto waiter = [&] {
    DWORD r = WaitForSingleObject(a, INFINITE);
    ++released;
    return r;
  };
  Blocked<DWORD> w1(waiter), w2(waiter);
  w1.AwaitAsleep();
  w2.AwaitAsleep();
  SetEvent(a);
  while (released.load() == 0) sched_yield();
  // The second waiter is still blocked, so the event was consumed.
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  SetEvent(a);
  EXPECT_EQ(w1.Get(), WAIT_OBJECT_0);
  EXPECT_EQ(w2.Get(), WAIT_OBJECT_0);
  EXPECT_EQ(released.load(), 2);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
}

// A signal of an auto-reset event wakes one wait. When the wait it chose
// ends without taking it (here: its handle was closed just before the
// signal), another wait must get the event instead of it staying signalled
// while that wait sleeps on. Each round closes the first waiter's handle and
// sets the event at once, so that the first waiter, the oldest, is chosen
// while it has not yet left.
TEST(CoreEvents, AnAutoResetSignalThatItsChosenWaitDoesNotTakeReachesAnother) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    HANDLE first = CreateEventW(nullptr, FALSE, FALSE, u"CoreEvents.PassedOn");
    HANDLE second = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"CoreEvents.PassedOn");
    Blocked<DWORD> w1([&] { return WaitForSingleObject(first, INFINITE); });
    w1.AwaitAsleep();
    Blocked<DWORD> w2([&] { return WaitForSingleObject(second, INFINITE); });
    w2.AwaitAsleep();
    ASSERT_TRUE(CloseHandle(first));
    ASSERT_TRUE(SetEvent(second));
    EXPECT_EQ(w1.Get(), WAIT_FAILED);
    EXPECT_EQ(w2.Get(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);  // taken once
    CloseHandle(second);
  }
}

TEST(CoreEvents, SameNameGivesTheSameObject) {
  Handles k;
  SetLastError(1234);
  HANDLE a = k.Add(CreateEventW(nullptr, TRUE, FALSE, u"CoreEvents.Named"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // The second creation's arguments do not change the existing object.
  HANDLE b = k.Add(CreateEventW(nullptr, FALSE, TRUE, u"CoreEvents.Named"));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_NE(a, b);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  SetEvent(b);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);  // manual, as first made
  HANDLE c = k.Add(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"CoreEvents.Named"));
  ASSERT_NE(c, nullptr);
  ResetEvent(c);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  // Another name is another object; unnamed events never meet.
  HANDLE d = k.Add(CreateEventW(nullptr, TRUE, TRUE, u"CoreEvents.Other"));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  (void)d;
  SetLastError(0);
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"CoreEvents.Missing"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(CoreEvents, WaitForAnyReturnsTheFirstSignalledInArrayOrder) {
  Handles k;
  HANDLE h[4];
  for (HANDLE& x : h) x = k.Add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  SetEvent(h[3]);
  SetEvent(h[1]);
  EXPECT_EQ(WaitForMultipleObjects(4, h, FALSE, 0), WAIT_OBJECT_0 + 1);
  // Only the returned one was consumed.
  EXPECT_EQ(WaitForMultipleObjects(4, h, FALSE, 0), WAIT_OBJECT_0 + 3);
  EXPECT_EQ(WaitForMultipleObjects(4, h, FALSE, 0), WAIT_TIMEOUT);

  // A blocked wait returns the index of the handle that is set later.
  Blocked<DWORD> w([&] { return WaitForMultipleObjects(4, h, FALSE, INFINITE); });
  w.AwaitAsleep();
  SetEvent(h[2]);
  EXPECT_EQ(w.Get(), WAIT_OBJECT_0 + 2);
}

TEST(CoreEvents, SixtyFourHandlesAtMost) {
  Handles k;
  HANDLE h[MAXIMUM_WAIT_OBJECTS + 1];
  for (HANDLE& x : h) x = k.Add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  SetEvent(h[63]);
  EXPECT_EQ(WaitForMultipleObjects(64, h, FALSE, 0), WAIT_OBJECT_0 + 63);
  SetLastError(0);
  EXPECT_EQ(WaitForMultipleObjects(65, h, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CoreEvents, BadWaitArgumentsFail) {
  Handles k;
  HANDLE ev = k.Add(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(closed);
  HANDLE withBad[] = {ev, closed};
  HANDLE one[] = {ev};
  struct Case {
    const char* what;
    DWORD count;
    const HANDLE* handles;
    BOOL all;
    DWORD error;
  } cases[] = {
      {"count 0", 0, one, FALSE, ERROR_INVALID_PARAMETER},
      {"null array", 1, nullptr, FALSE, ERROR_INVALID_PARAMETER},
      {"wait for all", 1, one, TRUE, ERROR_NOT_SUPPORTED},
      // A bad handle fails the wait even behind a signalled one.
      {"closed handle", 2, withBad, FALSE, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    for (DWORD ms : {DWORD{0}, DWORD{10}, INFINITE}) {
      SetLastError(0);
      EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, ms), WAIT_FAILED) << c.what;
      EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
  }
}

TEST(CoreEvents, TimeLimitEndsWhenTheTickClockPassesIt) {
  Handles k;
  HANDLE ev = k.Add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  DWORD t0 = 0, t1 = 0;
  Blocked<DWORD> w([&] {
    t0 = GetTickCount();
    DWORD r = WaitForSingleObject(ev, 60000);
    t1 = GetTickCount();
    return r;
  });
  EXPECT_EQ(w.AdvanceUntilDone(7000), WAIT_TIMEOUT);
  // It ended on the moved clock, not before its limit.
  EXPECT_GE(t1 - t0, 60000u);
  // Unconsumed: the time-out took nothing.
  SetEvent(ev);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
}

TEST(CoreEvents, TimeLimitHoldsAcrossTheWrapOfTheTick) {
  Handles k;
  HANDLE ev = k.Add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  PlatSetTickCount(0xFFFFFFFFu - 200);
  DWORD t0 = 0, t1 = 0;
  Blocked<DWORD> w([&] {
    t0 = GetTickCount();
    DWORD r = WaitForSingleObject(ev, 5000);
    t1 = GetTickCount();
    return r;
  });
  EXPECT_EQ(w.AdvanceUntilDone(400), WAIT_TIMEOUT);
  EXPECT_GE(t1 - t0, 5000u);
  EXPECT_LT(t1, t0);  // the counter wrapped during the wait
  // A wait that spans the wrap is still woken by its event.
  PlatSetTickCount(0xFFFFFFFFu - 10);
  Blocked<DWORD> s([&] { return WaitForSingleObject(ev, 100000); });
  s.AwaitAsleep();
  PlatAdvanceTickCount(50);
  SetEvent(ev);
  EXPECT_EQ(s.Get(), WAIT_OBJECT_0);
}

TEST(CoreEvents, ClockMovedBackwardLengthensTheWait) {
  Handles k;
  HANDLE ev = k.Add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  PlatSetTickCount(1000000);
  DWORD t0 = 0, t1 = 0;
  Blocked<DWORD> w([&] {
    t0 = GetTickCount();
    DWORD r = WaitForSingleObject(ev, 50000);
    t1 = GetTickCount();
    return r;
  });
  w.AwaitAsleep();
  // Back by far more than the limit: the time moved back is not elapsed
  // time, so the wait ends only when the clock has again passed its limit.
  PlatSetTickCount(500000);
  EXPECT_EQ(w.AdvanceUntilDone(20000), WAIT_TIMEOUT);
  EXPECT_GE(static_cast<int32_t>(t1 - t0), 50000);
}

TEST(CoreEvents, InjectedEarlyTimeoutsEndFiniteWaitsAtOnce) {
  Handles k;
  HANDLE ev = k.Add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  PlatInjectEarlyTimeouts(2);
  // A zero limit is not a timed wait and takes none.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  Blocked<DWORD> w([&] {
    DWORD r1 = WaitForSingleObject(ev, 3600000);
    DWORD r2 = WaitForMultipleObjects(1, &ev, FALSE, 3600000);
    return r1 == WAIT_TIMEOUT && r2 == WAIT_TIMEOUT ? DWORD{1} : DWORD{0};
  });
  EXPECT_EQ(w.Get(), 1u);  // the hang guard stops a wait that took no early time-out
  // Used up: the next timed wait is an ordinary one.
  SetEvent(ev);
  EXPECT_EQ(WaitForSingleObject(ev, 3600000), WAIT_OBJECT_0);
  PlatInjectEarlyTimeouts(0);
}

TEST(CoreEvents, HandleClosedUnderABlockedWaitFailsThatWait) {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE other = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE list[] = {other, ev};
  Blocked<DWORD> w([&] { return WaitForMultipleObjects(2, list, FALSE, INFINITE); });
  w.AwaitAsleep();
  ASSERT_TRUE(CloseHandle(ev));
  EXPECT_EQ(w.Get(), WAIT_FAILED);
  EXPECT_EQ(w.lastError, static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(other);
}

TEST(CoreEvents, ClosingOneOfTwoHandlesOfAnObjectFailsTheWaitOnIt) {
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, u"CoreEvents.TwoHandles");
  HANDLE b = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"CoreEvents.TwoHandles");
  Blocked<DWORD> w([&] { return WaitForSingleObject(a, 3600000); });
  w.AwaitAsleep();
  ASSERT_TRUE(CloseHandle(a));
  EXPECT_EQ(w.Get(), WAIT_FAILED);
  EXPECT_EQ(w.lastError, static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // The object itself lives on under b.
  EXPECT_TRUE(SetEvent(b));
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  CloseHandle(b);
}

TEST(CoreEvents, SleepEndsOnTheMovedClock) {
  DWORD t0 = 0, t1 = 0;
  Blocked<int> s([&] {
    t0 = GetTickCount();
    Sleep(120000);
    t1 = GetTickCount();
    return 0;
  });
  s.AdvanceUntilDone(30000);
  EXPECT_GE(t1 - t0, 120000u);
  Sleep(0);  // yields and returns
}

TEST(CoreEvents, FileHandlesAreNotWaitable) {
  HANDLE f = CreateFileW(u"TEMP\\core_events_waitable.tmp", GENERIC_WRITE, 0, nullptr,
                         CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(f, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(f);
  DeleteFileW(u"TEMP\\core_events_waitable.tmp");
}

// Long limits (a second and more) are kept by the platform's limit watch,
// not by a kernel timer per wait, so they are tested on the real clock: each
// wait ends at its own limit, whether it began before or after waits with
// later limits, and a wait that a signal ended leaves no limit behind for
// the next wait of its thread.
TEST(CoreEvents, LongLimitsEndOnTheRealClockEachAtItsOwn) {
  using Clock = std::chrono::steady_clock;
  Handles k;
  struct Waiter {
    DWORD limit;
    int startAfterMs;
    DWORD result = 0;
    double tookMs = 0;
  };
  std::vector<Waiter> waiters = {{2000, 0}, {1000, 100}, {1300, 50}, {1150, 150}};
  std::vector<std::thread> threads;
  for (auto& w : waiters) {
    HANDLE ev = k.Add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    threads.emplace_back([&w, ev] {
      std::this_thread::sleep_for(std::chrono::milliseconds(w.startAfterMs));
      const auto t0 = Clock::now();
      w.result = WaitForSingleObject(ev, w.limit);
      w.tookMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    });
  }
  // Signalled long before its limit, then a new long wait on the same thread.
  HANDLE early = k.Add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  HANDLE never = k.Add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  DWORD firstResult = 0, secondResult = 0;
  double secondMs = 0;
  threads.emplace_back([&] {
    firstResult = WaitForSingleObject(early, 5000);
    const auto t0 = Clock::now();
    secondResult = WaitForSingleObject(never, 1000);
    secondMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  SetEvent(early);
  for (auto& t : threads) t.join();
  for (const auto& w : waiters) {
    EXPECT_EQ(w.result, WAIT_TIMEOUT) << w.limit;
    EXPECT_GE(w.tookMs, w.limit - 1.0) << w.limit;
    EXPECT_LT(w.tookMs, w.limit + 600.0) << w.limit;
  }
  EXPECT_EQ(firstResult, WAIT_OBJECT_0);
  EXPECT_EQ(secondResult, WAIT_TIMEOUT);
  EXPECT_GE(secondMs, 999.0);
  EXPECT_LT(secondMs, 2500.0);
}

// The watch is a thread of the process that forked: a child keeps its long
// limits without it, and the parent's long waits go on being watched after
// the fork.
TEST(CoreEvents, LongLimitsEndInAForkedChildAndInItsParent) {
  Handles k;
  HANDLE ev = k.Add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::thread parentWait([ev] { EXPECT_EQ(WaitForSingleObject(ev, 3000), WAIT_OBJECT_0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    const auto t0 = std::chrono::steady_clock::now();
    const DWORD r = WaitForSingleObject(ev, 1000);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    _exit(r == WAIT_TIMEOUT && ms >= 999.0 ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  SetEvent(ev);
  parentWait.join();
  // The parent's watch ended at the fork; the next long wait has one again.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(ev, 1000), WAIT_TIMEOUT);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(ms, 2500.0);
}

}  // namespace
