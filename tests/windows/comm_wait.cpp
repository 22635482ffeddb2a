// The line watcher's wait (WaitCommEvent) on an idle line, ended by
// SetCommMask from another thread, and what it leaves behind in the process.
//
// Wine 8's WaitCommEvent waits on a thread of its own that ends without the
// loader's thread shut-down: every DLL saw that thread attach and none sees
// it detach, and the loader keeps it on its list of threads with TLS after
// its memory is freed, so the next LoadLibrary of a DLL with a TLS directory
// writes through freed memory (Velmor.dll's third load faulted in the loader
// after two rounds of serial sessions). That is Wine's fault; the platform
// layer's wait avoids it, and the second test shows the fault itself.
//
// The exe's own TLS callback counts thread attaches and detaches. The test
// that uses the system's wait runs last: after it, under Wine, this process
// must load no further DLL. Run beside a Linux simulated adapter
// (with_simulator.sh), whose COM port is in VELMOR_TEST_DEVICE's number.
#include <gtest/gtest.h>

#include <atomic>
#include <cwchar>
#include <string>

#include <vplat/win32.h>

namespace {

std::atomic<long> g_attaches{0};
std::atomic<long> g_detaches{0};

void NTAPI CountThreads(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_THREAD_ATTACH) ++g_attaches;
  if (reason == DLL_THREAD_DETACH) ++g_detaches;
}

}  // namespace

// Picked up by the C runtime's TLS directory with the other callbacks.
extern "C" __attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK velmor_test_count_threads =
    CountThreads;

namespace {

using WaitFn = BOOL(WINAPI*)(HANDLE, LPDWORD, LPOVERLAPPED);

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// \\.\COMn of VELMOR_TEST_DEVICE ("SLTA/18" gives COM18).
std::wstring PortPath() {
  wchar_t device[64] = {};
  GetEnvironmentVariableW(L"VELMOR_TEST_DEVICE", device, 64);
  const wchar_t* slash = std::wcschr(device, L'/');
  return std::wstring(L"\\\\.\\COM") + (slash != nullptr ? slash + 1 : L"");
}

struct Port {
  HANDLE handle = CreateFileW(PortPath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ~Port() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

// Waits on the idle line until another thread sets the mask (again every
// 50 ms until the wait has returned, as the line watcher's stop does: a set
// just before the wait began does not end it); returns how many threads
// attached and never detached meanwhile (the waking thread has ended then).
struct Waker {
  HANDLE port;
  std::atomic<bool> returned{false};
};

template <class Wait>
long ThreadsLeftByAWait(HANDLE port, Wait wait) {
  EXPECT_TRUE(PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR));
  EXPECT_TRUE(SetCommMask(port, EV_RXCHAR));
  const long before = g_attaches.load() - g_detaches.load();
  Waker waker{port};
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* w = static_cast<Waker*>(p);
        do {
          Sleep(50);
          SetCommMask(w->port, EV_RXCHAR);
        } while (!w->returned.load());
        return 0;
      },
      &waker, 0, nullptr);
  EXPECT_NE(thread, nullptr);
  DWORD mask = 0xFFFF;
  wait(port, &mask, nullptr);
  waker.returned.store(true);
  EXPECT_EQ(mask, 0u) << "the wait ended by the mask, not by bytes on the line";
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  Sleep(200);  // a thread of the wait that is still ending gets to detach
  return g_attaches.load() - g_detaches.load() - before;
}

TEST(CommWait, ThePlatformsWaitLeavesNoThreadBehind) {
  Port port;
  ASSERT_NE(port.handle, INVALID_HANDLE_VALUE) << GetLastError();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ThreadsLeftByAWait(port.handle, [](HANDLE h, LPDWORD m, LPOVERLAPPED o) { return WaitCommEvent(h, m, o); }), 0) << "wait " << i;
}

// The wait's end on arriving bytes, and what becomes of the bytes: under
// Wine the platform's wait takes the first byte itself (from a second handle
// of the port); the caller must still see it counted, read first and
// dropped by a purge. Each round asks the adapter for its go-ahead (0x01
// gives 0xFE).
TEST(CommWait, BytesThatEndAWaitAreCountedReadAndPurgedAsThePortsOwn) {
  Port port;
  ASSERT_NE(port.handle, INVALID_HANDLE_VALUE) << GetLastError();
  COMMTIMEOUTS timeouts = {MAXDWORD, 0, 0, 0, 500};
  ASSERT_TRUE(SetCommTimeouts(port.handle, &timeouts));
  ASSERT_TRUE(PurgeComm(port.handle, PURGE_RXCLEAR | PURGE_TXCLEAR));
  ASSERT_TRUE(SetCommMask(port.handle, EV_RXCHAR));
  for (const bool purge : {false, true, false}) {
    SCOPED_TRACE(purge ? "purged" : "read");
    const BYTE request = 0x01;
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(port.handle, &request, 1, &n, nullptr));
    DWORD mask = 0;
    ASSERT_TRUE(WaitCommEvent(port.handle, &mask, nullptr)) << GetLastError();
    EXPECT_EQ(mask, DWORD(EV_RXCHAR));
    DWORD errors = 0;
    COMSTAT status = {};
    ASSERT_TRUE(ClearCommError(port.handle, &errors, &status));
    EXPECT_EQ(status.cbInQue, 1u);
    BYTE buffer[8] = {};
    if (purge) {
      ASSERT_TRUE(PurgeComm(port.handle, PURGE_RXCLEAR));
      ASSERT_TRUE(ClearCommError(port.handle, &errors, &status));
      EXPECT_EQ(status.cbInQue, 0u);
      ASSERT_TRUE(ReadFile(port.handle, buffer, sizeof buffer, &n, nullptr));
      EXPECT_EQ(n, 0u);
    } else {
      ASSERT_TRUE(ReadFile(port.handle, buffer, sizeof buffer, &n, nullptr));
      ASSERT_EQ(n, 1u);
      EXPECT_EQ(buffer[0], 0xFE);
    }
    Sleep(300);  // the adapter gives up on the frame it was promised
    ASSERT_TRUE(PurgeComm(port.handle, PURGE_RXCLEAR));
  }
}

// Runs last (see above). On Windows the system's wait leaves nothing; under
// Wine 8 it leaves one thread per wait that the loader still counts. Should a
// later Wine stop doing so, this test says so: the platform layer may then
// use the system's wait under Wine too.
TEST(CommWait, TheSystemsWaitUnderWineLeavesAThreadThatNeverDetaches) {
  Port port;
  ASSERT_NE(port.handle, INVALID_HANDLE_VALUE) << GetLastError();
  const auto system = reinterpret_cast<WaitFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "WaitCommEvent")));
  ASSERT_NE(system, nullptr);
  const long left = ThreadsLeftByAWait(port.handle, system);
  if (UnderWine())
    EXPECT_EQ(left, 1) << "Wine's WaitCommEvent no longer leaves its thread behind";
  else
    EXPECT_EQ(left, 0);
}

}  // namespace
