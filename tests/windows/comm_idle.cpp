// Waits in WaitCommEvent on an idle line for the time given (ms, default
// 1500) while idle_wakeups.sh counts the process's context switches from
// outside; prints "waiting" when the wait has begun and, after SetCommMask
// ended it, "ended mask=N". Run beside a Linux simulated adapter
// (with_simulator.sh), whose COM port is in VELMOR_TEST_DEVICE's number.
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include <vplat/win32.h>

namespace {

struct Wait {
  HANDLE port;
  DWORD mask = 0xFFFF;
  BOOL result = FALSE;
};

DWORD WINAPI WaitOnce(LPVOID p) {
  auto* w = static_cast<Wait*>(p);
  w->result = WaitCommEvent(w->port, &w->mask, nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  wchar_t device[64] = {};
  GetEnvironmentVariableW(L"VELMOR_TEST_DEVICE", device, 64);
  const wchar_t* slash = std::wcschr(device, L'/');
  const std::wstring path = std::wstring(L"\\\\.\\COM") + (slash != nullptr ? slash + 1 : L"");
  HANDLE port = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (port == INVALID_HANDLE_VALUE) {
    std::printf("open failed: %lu\n", GetLastError());
    return 1;
  }
  PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR);
  SetCommMask(port, EV_RXCHAR);
  Wait wait{port};
  HANDLE thread = CreateThread(nullptr, 0, WaitOnce, &wait, 0, nullptr);
  Sleep(100);  // the wait has begun
  std::printf("waiting\n");
  std::fflush(stdout);
  Sleep(argc > 1 ? DWORD(std::atoi(argv[1])) : 1500);
  // A set just before the wait began does not end it: set again until it ends.
  do {
    SetCommMask(port, EV_RXCHAR);
  } while (WaitForSingleObject(thread, 50) == WAIT_TIMEOUT);
  CloseHandle(thread);
  CloseHandle(port);
  std::printf("ended mask=%lu result=%d\n", wait.mask, int(wait.result));
  return wait.result && wait.mask == 0 ? 0 : 1;
}
