// Handle table: values, double and stale closes, the lifetime of named
// objects, and concurrent use.
#include <vplat/win32.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

// Checks the rules for handle values using events, which are cheap to create: values are distinct,
// a closed value stays dead, and a call on a wrong or stale value fails with ERROR_INVALID_HANDLE.
// A named event then shows that the object, unlike each handle to it, lasts until the final close.
// The last test repeats create, set and close on several threads at once. V turns a handle into an
// integer for comparing and printing.
uintptr_t V(HANDLE h) { return reinterpret_cast<uintptr_t>(h); }

TEST(CoreHandles, ValuesAreSmallNonZeroAndNeverAllOnes) {
  std::vector<HANDLE> hs;
  for (int i = 0; i < 100; ++i) {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    // Fits %08X and stays clear of the predefined registry keys.
    EXPECT_LT(V(h), 0x80000000u);
    hs.push_back(h);
  }
  // All 100 handles are still open at this point, so equal values would mean that two live objects
  // share one.
  EXPECT_EQ(std::set<HANDLE>(hs.begin(), hs.end()).size(), hs.size());
  for (HANDLE h : hs) EXPECT_TRUE(CloseHandle(h));
}

TEST(CoreHandles, SecondCloseFails) {
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(h));
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(CoreHandles, StaleValueIsNotHandedOutAgainSoon) {
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(first));
  // Seeded with the closed value, so handing that one out again counts as a repeat too.
  std::set<uintptr_t> seen{V(first)};
  // Open and close many times: no value repeats, and the stale value never
  // reaches the newer objects.
  for (int i = 0; i < 5000; ++i) {
    // Each round closes its handle before the next create. A table that simply reused its free
    // slot under the same value would fail in the first round.
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(seen.insert(V(h)).second) << std::hex << V(h);
    SetLastError(0);
    // Tried while h is open, since a new object in the old slot is what a stale value could
    // wrongly reach.
    EXPECT_FALSE(SetEvent(first));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    ASSERT_TRUE(CloseHandle(h));
  }
}

TEST(CoreHandles, ValuesThatNameNothingFail) {
  const HANDLE bogus[] = {nullptr, INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(1),
                          reinterpret_cast<HANDLE>(0x12345678), reinterpret_cast<HANDLE>(0xFFFF),
                          HKEY_LOCAL_MACHINE, reinterpret_cast<HANDLE>(~uintptr_t{0} - 1)};
  for (HANDLE h : bogus) {
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h)) << V(h);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(SetEvent(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    // A limit of 0 keeps the test from blocking should a value be accepted. Waits report failure
    // as WAIT_FAILED, not as FALSE.
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
}

TEST(CoreHandles, OperationsOfAnotherKindFail) {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  char buf[4];
  // Nonzero at first, so that the 0 expected after the failed read must have been stored by the
  // call.
  DWORD n = 77;
  SetLastError(0);
  EXPECT_FALSE(ReadFile(ev, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(n, 0u);
  SetLastError(0);
  EXPECT_FALSE(WriteFile(ev, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  SetLastError(0);
  EXPECT_EQ(SetFilePointer(ev, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  SetLastError(0);
  // An event is refused as the wrong kind of handle, whereas a file handle gets
  // ERROR_NOT_SUPPORTED for an unknown control code.
  EXPECT_FALSE(DeviceIoControl(ev, 1, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  SetLastError(0);
  EXPECT_EQ(GetThreadPriority(ev), THREAD_PRIORITY_ERROR_RETURN);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Nothing is pending on it: CancelIo succeeds for any valid handle.
  EXPECT_TRUE(CancelIo(ev));
  EXPECT_TRUE(CloseHandle(ev));
  SetLastError(0);
  EXPECT_FALSE(CancelIo(ev));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(CoreHandles, NamedObjectLivesUntilItsLastHandleCloses) {
  const WCHAR* name = u"CoreHandles.Lifetime";
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, name);
  HANDLE b = OpenEventW(EVENT_ALL_ACCESS, FALSE, name);
  ASSERT_NE(b, nullptr);
  // Opening by name gives a second handle to the same object, not the same value again.
  EXPECT_NE(a, b);
  ASSERT_TRUE(CloseHandle(a));
  // Still named by b.
  HANDLE c = OpenEventW(EVENT_ALL_ACCESS, FALSE, name);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(SetEvent(c));
  // Set through c and seen through b, which shows that both reach one object.
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(CloseHandle(b));
  ASSERT_TRUE(CloseHandle(c));
  // The last close took the name away.
  SetLastError(0);
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, name), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE d = CreateEventW(nullptr, TRUE, FALSE, name);
  // The failed open above left ERROR_FILE_NOT_FOUND, so success here was set by the create; a
  // surviving object would give ERROR_ALREADY_EXISTS.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // The old event was manual-reset and left set, so it would have ended this wait at once.
  EXPECT_EQ(WaitForSingleObject(d, 0), WAIT_TIMEOUT);  // a new object
  CloseHandle(d);
}

TEST(CoreHandles, ConcurrentCreateUseAndClose) {
  constexpr int kThreads = 8, kRounds = 2000;
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // Rounds 0, 3, 6 and so on use the shared name, so threads open, create and drop the same
        // object in competition; the other rounds make unnamed events.
        HANDLE h = CreateEventW(nullptr, FALSE, FALSE, i % 3 ? nullptr : u"CoreHandles.Shared");
        // The order matters: the last term closes the value a second time and must fail. If
        // another thread had already been given the same value, that close would succeed, hit the
        // other thread's handle and count as a failure.
        if (!h || !SetEvent(h) || !CloseHandle(h) || CloseHandle(h)) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
