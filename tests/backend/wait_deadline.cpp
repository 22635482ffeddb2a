// WaitWithDeadline: a time-out that the system reports before the deadline is
// waited out; the deadline holds across the wrap of the tick counter.
#include <vplat/hooks.h>

#include <gtest/gtest.h>

#include <thread>

#include "backend/msgthread.h"

namespace {

TEST(WaitWithDeadline, EarlyTimeoutIsWaitedOut) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const DWORD start = GetTickCount();
  PlatInjectEarlyTimeouts(1);
  EXPECT_EQ(WaitWithDeadline(1, &event, start + 30), WAIT_TIMEOUT);
  EXPECT_GE(LONG(GetTickCount() - start), 30);
  CloseHandle(event);
}

TEST(WaitWithDeadline, ReturnsTheSignalledIndex) {
  HANDLE events[3];
  for (auto& e : events) e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetEvent(events[2]);
  SetEvent(events[1]);
  EXPECT_EQ(WaitWithDeadline(3, events, GetTickCount() + 10000), 1u);
  for (auto& e : events) CloseHandle(e);
}

TEST(WaitWithDeadline, DeadlineAcrossTheWrapOfTheTickCounter) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  PlatSetTickCount(0xFFFFFFFFu - 5000);
  const DWORD deadline = GetTickCount() + 10000;  // wraps past zero
  ASSERT_LT(deadline, 10000u);
  std::thread mover([] {
    // Past the wrap but short of the deadline, then past the deadline.
    PlatAdvanceTickCount(8000);
    PlatAdvanceTickCount(3000);
  });
  EXPECT_EQ(WaitWithDeadline(1, &event, deadline), WAIT_TIMEOUT);
  EXPECT_GE(LONG(GetTickCount() - deadline), 0);
  mover.join();
  // A deadline already passed returns at once.
  EXPECT_EQ(WaitWithDeadline(1, &event, GetTickCount() - 1), WAIT_TIMEOUT);
  CloseHandle(event);
}

}  // namespace
