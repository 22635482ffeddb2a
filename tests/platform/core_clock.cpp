// Clock: tick count and its hooks, the performance counter with a long
// uptime offset, file times to calendar times, and local time.
#include "platform/core_testutil.h"

#include <stdlib.h>
#include <time.h>

namespace {

// Central European time for this program, set before the platform first
// looks at the zone: one hour ahead in winter, two in summer.
const bool kZoneSet = [] {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  return true;
}();

FILETIME Ft(ULONGLONG v) { return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}; }
ULONGLONG Ull(const FILETIME& f) { return (ULONGLONG{f.dwHighDateTime} << 32) | f.dwLowDateTime; }

TEST(CoreClock, TickCountFollowsTheHooks) {
  PlatSetTickCount(0xFFFFFFF0u);
  const DWORD a = GetTickCount();
  EXPECT_LT(a - 0xFFFFFFF0u, 1000u);
  PlatAdvanceTickCount(100);
  const DWORD b = GetTickCount();
  EXPECT_GE(b - a, 100u);
  EXPECT_LT(b, a);  // wrapped past 2^32
  PlatSetTickCount(5000);
  EXPECT_LT(GetTickCount() - 5000u, 1000u);
}

TEST(CoreClock, PerformanceCounterWithAnOffsetOfDays) {
  LARGE_INTEGER f, c0, c1, c2;
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  EXPECT_EQ(f.QuadPart, 1000000000);
  ASSERT_TRUE(QueryPerformanceCounter(&c0));
  constexpr LONGLONG kFiveDays = 5LL * 86400 * 1000000000;
  PlatSetPerformanceCounterOffset(kFiveDays);
  ASSERT_TRUE(QueryPerformanceCounter(&c1));
  ASSERT_TRUE(QueryPerformanceCounter(&c2));
  PlatSetPerformanceCounterOffset(0);
  EXPECT_GE(c1.QuadPart - c0.QuadPart, kFiveDays);
  EXPECT_LT(c1.QuadPart - c0.QuadPart, kFiveDays + 60LL * 1000000000);
  EXPECT_GE(c2.QuadPart, c1.QuadPart);
  // The 32-bit halves that callers combine by hand.
  EXPECT_EQ((LONGLONG{c1.u.HighPart} << 32) | c1.u.LowPart, c1.QuadPart);
  SetLastError(0);
  EXPECT_FALSE(QueryPerformanceCounter(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CoreClock, FileTimeToSystemTimeOfKnownValues) {
  struct Case {
    ULONGLONG ft;
    SYSTEMTIME st;  // year, month, day of week, day, h, m, s, ms
  } cases[] = {
      {0, {1601, 1, 1, 1, 0, 0, 0, 0}},
      {116444736000000000ULL, {1970, 1, 4, 1, 0, 0, 0, 0}},
      {94405824000000000ULL, {1900, 3, 4, 1, 0, 0, 0, 0}},
      {125963012967890000ULL, {2000, 2, 2, 29, 12, 34, 56, 789}},
      {130172831999990000ULL, {2013, 7, 2, 2, 23, 59, 59, 999}},
      {157519333230000000ULL, {2100, 2, 0, 28, 1, 2, 3, 0}},
      {2650467743999990000ULL, {9999, 12, 5, 31, 23, 59, 59, 999}},
      {0x7FFFFFFFFFFFFFFFULL, {30828, 9, 4, 14, 2, 48, 5, 477}},
  };
  for (const Case& c : cases) {
    const FILETIME f = Ft(c.ft);
    SYSTEMTIME st{};
    ASSERT_TRUE(FileTimeToSystemTime(&f, &st)) << c.ft;
    EXPECT_EQ(st.wYear, c.st.wYear) << c.ft;
    EXPECT_EQ(st.wMonth, c.st.wMonth) << c.ft;
    EXPECT_EQ(st.wDayOfWeek, c.st.wDayOfWeek) << c.ft;
    EXPECT_EQ(st.wDay, c.st.wDay) << c.ft;
    EXPECT_EQ(st.wHour, c.st.wHour) << c.ft;
    EXPECT_EQ(st.wMinute, c.st.wMinute) << c.ft;
    EXPECT_EQ(st.wSecond, c.st.wSecond) << c.ft;
    EXPECT_EQ(st.wMilliseconds, c.st.wMilliseconds) << c.ft;
  }
  const FILETIME tooBig = Ft(0x8000000000000000ULL);
  SYSTEMTIME st;
  SetLastError(0);
  EXPECT_FALSE(FileTimeToSystemTime(&tooBig, &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(0);
  EXPECT_FALSE(FileTimeToSystemTime(nullptr, &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CoreClock, LocalFileTimeUsesTheZoneAtThatInstant) {
  constexpr ULONGLONG kHour = 36000000000ULL;
  // 2013-01-15 12:00 UTC (winter) and 2013-07-02 12:00 UTC (summer).
  const ULONGLONG winter = 130027248000000000ULL, summer = 130172400000000000ULL;
  FILETIME local;
  FILETIME w = Ft(winter), s = Ft(summer);
  ASSERT_TRUE(FileTimeToLocalFileTime(&w, &local));
  EXPECT_EQ(Ull(local), winter + kHour);
  ASSERT_TRUE(FileTimeToLocalFileTime(&s, &local));
  EXPECT_EQ(Ull(local), summer + 2 * kHour);
  SYSTEMTIME st;
  ASSERT_TRUE(FileTimeToSystemTime(&local, &st));
  EXPECT_EQ(st.wHour, 14);
  SetLastError(0);
  EXPECT_FALSE(FileTimeToLocalFileTime(&w, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CoreClock, SystemAndLocalTimeAreNow) {
  // time() reads the coarse clock, which may lag the precise one across a
  // second's turn; compare with the clock the platform reads.
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const time_t before = ts.tv_sec;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  clock_gettime(CLOCK_REALTIME, &ts);
  const time_t after = ts.tv_sec;
  const LONGLONG unixSeconds = static_cast<LONGLONG>((Ull(now) - 116444736000000000ULL) / 10000000);
  EXPECT_GE(unixSeconds, before);
  EXPECT_LE(unixSeconds, after);

  SYSTEMTIME lt;
  GetLocalTime(&lt);
  clock_gettime(CLOCK_REALTIME, &ts);
  const time_t t = ts.tv_sec;
  tm want;
  localtime_r(&t, &want);
  EXPECT_EQ(lt.wYear, want.tm_year + 1900);
  EXPECT_EQ(lt.wDayOfWeek, want.tm_wday);
  // The hour may have turned between the two readings; allow that one step.
  EXPECT_TRUE(lt.wHour == want.tm_hour || (lt.wHour + 1) % 24 == want.tm_hour);
}

}  // namespace
