// The platform's contract for serial ports, one source for both platforms,
// as contract_win32.cpp: what the library relies on of a serial port, against
// a simulated SLTA/2 adapter on COM14 (with_simulator.sh: on Linux the port
// map names its pseudo-terminal, under Wine the prefix links it as COM14).
// The adapter answers a request byte 01 with its go-ahead FE, and vanishes
// (its pseudo-terminal hangs up) when the test asks with_simulator.sh to.
#include <gtest/gtest.h>
#include <vplat/win32.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "serial/serialport.h"

namespace {

HANDLE OpenPort() {
  return CreateFileW(VTEXT("COM14:"), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// The library's own line settings at `baud` (its ConfigurePort, which reads
// the rate back), and the mask that the waits below use.
void Configure(HANDLE port, DWORD baud) {
  ASSERT_TRUE(ConfigurePort(port, baud));
  DCB now = {};
  now.DCBlength = sizeof now;
  ASSERT_TRUE(GetCommState(port, &now));
  EXPECT_EQ(now.BaudRate, baud);
  EXPECT_EQ(now.ByteSize, 8);
  COMMTIMEOUTS timeouts = {};
  ASSERT_TRUE(GetCommTimeouts(port, &timeouts));
  EXPECT_EQ(timeouts.ReadIntervalTimeout, MAXDWORD);
  EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 500u);
  ASSERT_TRUE(SetCommMask(port, EV_RXCHAR));
}

struct Waiter {
  HANDLE port;
  DWORD mask = 0xFFFFFFFF;
  BOOL result = FALSE;
};

DWORD WINAPI WaitOnce(LPVOID parameter) {
  auto* w = static_cast<Waiter*>(parameter);
  w->result = WaitCommEvent(w->port, &w->mask, nullptr);
  return 0;
}

// Before any byte moves: the adapter has nothing to say until asked.
TEST(ContractSerial, SetCommMaskEndsAWaitCommEventWithAnEmptyMask) {
  HANDLE port = OpenPort();
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
  Configure(port, 19200);
  Waiter waiter{port};
  HANDLE thread = CreateThread(nullptr, 0, WaitOnce, &waiter, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  // A SetCommMask just before the wait began does not end it: the next does.
  int rounds = 0;
  do {
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR));
  } while (WaitForSingleObject(thread, 5) == WAIT_TIMEOUT && ++rounds < 2000);
  ASSERT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "WaitCommEvent was not ended";
  CloseHandle(thread);
  EXPECT_TRUE(waiter.result);
  EXPECT_EQ(waiter.mask, 0u);
  EXPECT_TRUE(CloseHandle(port));
}

TEST(ContractSerial, APortTakesItsRateCarriesBytesBothWaysAndSignalsArrivals) {
  HANDLE port = OpenPort();
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
  Configure(port, 38400);  // a rate read back as set
  Configure(port, 19200);
  BYTE buffer[16];
  DWORD got = 99;
  ASSERT_TRUE(ReadFile(port, buffer, sizeof buffer, &got, nullptr));  // at once, nothing there
  EXPECT_EQ(got, 0u);
  const BYTE request = 0x01;
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(port, &request, 1, &written, nullptr));
  EXPECT_EQ(written, 1u);
  std::vector<BYTE> answer;
  for (int i = 0; i < 100 && answer.empty(); ++i) {
    DWORD mask = 0;
    ASSERT_TRUE(WaitCommEvent(port, &mask, nullptr));
    if (!(mask & EV_RXCHAR)) continue;
    ASSERT_TRUE(ReadFile(port, buffer, sizeof buffer, &got, nullptr));
    answer.insert(answer.end(), buffer, buffer + got);
  }
  EXPECT_EQ(answer, std::vector<BYTE>{0xFE});
  EXPECT_TRUE(CloseHandle(port));
  // Closed, the port opens again.
  port = OpenPort();
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_TRUE(CloseHandle(port));
}

// Asks with_simulator.sh to end the adapter: the file "hangup" in the folder
// of VELMOR_TEST_CONTROL.
bool PullTheAdapter() {
  const char* control = std::getenv("VELMOR_TEST_CONTROL");
  if (control == nullptr) return false;
  const vt::String path = vt::FromUtf8(std::string(control) + "/hangup");
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

DWORD WINAPI WaitUntilFailure(LPVOID parameter) {
  auto* w = static_cast<Waiter*>(parameter);
  for (int i = 0; i < 100000 && (w->result = WaitCommEvent(w->port, &w->mask, nullptr)); ++i) {
  }
  return 0;
}

// Last: the line hangs up under a waiting WaitCommEvent (the library's line
// watcher). The wait fails, WriteFile fails, and a read ends with no bytes.
TEST(ContractSerial, AHungUpLineFailsWaitCommEventAndWriteFile) {
  HANDLE port = OpenPort();
  ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
  Configure(port, 19200);
  Waiter waiter{port};
  HANDLE thread = CreateThread(nullptr, 0, WaitUntilFailure, &waiter, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(PullTheAdapter()) << "run by with_simulator.sh";
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0) << "WaitCommEvent goes on after the hang-up";
  CloseHandle(thread);
  EXPECT_FALSE(waiter.result);
  const BYTE request = 0x01;
  DWORD written = 1;
  EXPECT_FALSE(WriteFile(port, &request, 1, &written, nullptr));
  EXPECT_EQ(written, 0u);
  BYTE buffer[16];
  DWORD got = 99;
  ReadFile(port, buffer, sizeof buffer, &got, nullptr);  // fails or reads nothing: either will do
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(CloseHandle(port));
}

}  // namespace
