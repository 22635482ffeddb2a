// clock.cpp - the millisecond tick with its test offset, the performance
// counter, and system and local time as Win32 file times.
#include "core_internal.h"

#include <vplat/testing.h>

#include <atomic>
#include <ctime>

namespace vplat {
namespace {

// Offsets the hooks add to the monotonic clock. Relaxed is enough: a move of
// the tick clock is followed by WakeTimedWaits, which orders it for waits.
std::atomic<int64_t> gTickOffsetMs{0};
std::atomic<int64_t> gPerfOffset{0};

int64_t MonotonicMs() { return MonotonicNs() / 1000000; }

// File times count 100 ns intervals from 1601-01-01 00:00 UTC.
constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;
constexpr int64_t kTicksPerSecond = 10000000;
// File times from 0x8000000000000000 on are refused, as on Win32.
constexpr uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFULL;

uint64_t FromFileTime(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME ToFileTime(uint64_t v) {
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// Civil date of a day count from 1970-01-01 (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

void LocalOffsetOnce() {
  static const bool once = [] {
    tzset();
    return true;
  }();
  (void)once;
}

}  // namespace

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

DWORD TickAt(int64_t monotonicNs) {
  return static_cast<DWORD>(monotonicNs / 1000000 + gTickOffsetMs.load(std::memory_order_relaxed));
}

DWORD TickNow() {
  return static_cast<DWORD>(MonotonicMs() + gTickOffsetMs.load(std::memory_order_relaxed));
}

}  // namespace vplat

using namespace vplat;

extern "C" {

VPLAT_API DWORD GetTickCount(void) { return TickNow(); }

VPLAT_API void PlatAdvanceTickCount(DWORD dwMilliseconds) {
  gTickOffsetMs.fetch_add(dwMilliseconds, std::memory_order_relaxed);
  WakeTimedWaits();
}

VPLAT_API void PlatSetTickCount(DWORD dwTickCount) {
  // Only the low 32 bits of the sum matter, so the step is taken mod 2^32.
  const DWORD delta = dwTickCount - static_cast<DWORD>(MonotonicMs() +
                                                       gTickOffsetMs.load(std::memory_order_relaxed));
  gTickOffsetMs.fetch_add(delta, std::memory_order_relaxed);
  WakeTimedWaits();
}

VPLAT_API void PlatSetPerformanceCounterOffset(LONGLONG llOffset) {
  gPerfOffset.store(llOffset, std::memory_order_relaxed);
}

VPLAT_API BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
  if (!lpPerformanceCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  lpPerformanceCount->QuadPart = MonotonicNs() + gPerfOffset.load(std::memory_order_relaxed);
  return TRUE;
}

VPLAT_API BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
  if (!lpFrequency) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  lpFrequency->QuadPart = 1000000000;  // the counter counts nanoseconds
  return TRUE;
}

VPLAT_API void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
  if (!lpSystemTimeAsFileTime) return;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t v = kUnixEpochAsFileTime + static_cast<int64_t>(ts.tv_sec) * kTicksPerSecond +
                    ts.tv_nsec / 100;
  *lpSystemTimeAsFileTime = ToFileTime(static_cast<uint64_t>(v));
}

VPLAT_API BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime) {
  if (!lpFileTime || !lpLocalFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const uint64_t v = FromFileTime(*lpFileTime);
  if (v > kMaxFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  LocalOffsetOnce();
  // The zone's offset from UTC at that instant (daylight saving included).
  const time_t t = static_cast<time_t>(
      (static_cast<int64_t>(v) - kUnixEpochAsFileTime) / kTicksPerSecond);
  tm local;
  if (!localtime_r(&t, &local)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int64_t shifted = static_cast<int64_t>(v) + static_cast<int64_t>(local.tm_gmtoff) * kTicksPerSecond;
  if (shifted < 0 || static_cast<uint64_t>(shifted) > kMaxFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpLocalFileTime = ToFileTime(static_cast<uint64_t>(shifted));
  return TRUE;
}

VPLAT_API BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
  if (!lpFileTime || !lpSystemTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const uint64_t v = FromFileTime(*lpFileTime);
  if (v > kMaxFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int64_t seconds = static_cast<int64_t>(v / kTicksPerSecond);
  const int64_t daysFrom1601 = seconds / 86400;
  const int64_t secOfDay = seconds % 86400;
  int64_t year;
  unsigned month, day;
  // 1601-01-01 is 134774 days before 1970-01-01.
  CivilFromDays(daysFrom1601 - 134774, &year, &month, &day);
  SYSTEMTIME st;
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDayOfWeek = static_cast<WORD>((daysFrom1601 + 1) % 7);  // 1601-01-01 was a Monday
  st.wDay = static_cast<WORD>(day);
  st.wHour = static_cast<WORD>(secOfDay / 3600);
  st.wMinute = static_cast<WORD>(secOfDay / 60 % 60);
  st.wSecond = static_cast<WORD>(secOfDay % 60);
  st.wMilliseconds = static_cast<WORD>(v % kTicksPerSecond / 10000);
  *lpSystemTime = st;
  return TRUE;
}

VPLAT_API void GetLocalTime(LPSYSTEMTIME lpSystemTime) {
  if (!lpSystemTime) return;
  FILETIME utc, local;
  GetSystemTimeAsFileTime(&utc);
  if (!FileTimeToLocalFileTime(&utc, &local)) local = utc;
  FileTimeToSystemTime(&local, lpSystemTime);
}

}  // extern "C"
