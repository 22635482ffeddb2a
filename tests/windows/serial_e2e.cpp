// End to end through the exports of Velmor.dll on Windows over a serial
// line: the Linux simulated adapter's pseudo-terminal is a COM port of the
// Wine prefix (with_simulator.sh), above 9 so that the \\.\COMn form is
// needed. The device name comes in VELMOR_TEST_DEVICE, the folder through
// which the adapter is made to vanish in VELMOR_TEST_CONTROL.
#include <gtest/gtest.h>
#include <velmor/ldv.h>
#include <vplat/win32.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/read_one.h"

namespace {

std::wstring Environment(const wchar_t* name) {
  wchar_t value[MAX_PATH] = {};
  const DWORD n = GetEnvironmentVariableW(name, value, MAX_PATH);
  return n < MAX_PATH ? value : L"";
}

std::wstring Device() { return Environment(L"VELMOR_TEST_DEVICE"); }

// Asks with_simulator.sh to end the simulated adapter (its pseudo-terminal
// hangs up) and to start a new one on the same port.
bool PullTheAdapter() {
  const std::wstring control = Environment(L"VELMOR_TEST_CONTROL");
  if (control.empty()) return false;
  HANDLE h = CreateFileW((control + L"\\hangup").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

// Waits until the new adapter is on the port.
bool WaitForTheAdapterBack() {
  const std::wstring back = Environment(L"VELMOR_TEST_CONTROL") + L"\\back";
  for (int i = 0; i < 1000; ++i) {
    if (GetFileAttributesW(back.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    Sleep(10);
  }
  return false;
}

std::atomic<int> g_callbacks{0};
void LDV_CALL CountCallback() { ++g_callbacks; }

DWORD WINAPI CloseHandleZero(LPVOID result) {
  *static_cast<int32_t*>(result) = ldv_close(0);
  return 0;
}

// A serial line is slower than the simulated native interfaces: 3 s a read.
constexpr int kReadLimitMs = 3000;

TEST(Serial, OpensReadsTheNeuronIdCarriesAMessageAndOpensAgain) {
  const std::wstring device = Device();
  ASSERT_FALSE(device.empty()) << "run by with_simulator.sh";
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(ldv_open(device.c_str()), LDV_OK) << "round " << round;
    uint8_t id[6];
    ASSERT_EQ(ldv_neuronID(id), LDV_OK);
    EXPECT_EQ(std::vector<uint8_t>(id, id + 6), (std::vector<uint8_t>{0x05, 0x01, 0x23, 0x45, 0x67, 0x89}));
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(ldv_registerevent(0, event), LDV_OK);
    const uint8_t message[4] = {0x70, 0x02, 0x55, 0x66};
    ASSERT_EQ(ldv_write(0, message, sizeof message), LDV_OK);  // looped back by the adapter
    ASSERT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(ReadOne(0, kReadLimitMs), std::vector<uint8_t>(message, message + 4));
    EXPECT_EQ(ldv_close(0), LDV_OK);
    CloseHandle(event);
  }
}

// The adapter vanishes while open (under Wine a hung-up line lets ReadFile
// return no bytes while WriteFile and the port's status calls fail with 21):
// one device error by callback and event, -3 from reads and writes until the
// close, a close that returns, and the port opens again once an adapter is
// back on it.
TEST(Serial, AVanishedAdapterIsOneDeviceErrorUntilClosedAndThePortOpensAgain) {
  const std::wstring device = Device();
  ASSERT_FALSE(device.empty()) << "run by with_simulator.sh";
  ASSERT_EQ(ldv_open(device.c_str()), LDV_OK);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(ldv_register(0, CountCallback), LDV_OK);
  ASSERT_EQ(ldv_registerevent(0, event), LDV_OK);
  const uint8_t message[4] = {0x70, 0x02, 0x55, 0x66};
  ASSERT_EQ(ldv_write(0, message, sizeof message), LDV_OK);
  ASSERT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(ReadOne(0, kReadLimitMs), std::vector<uint8_t>(message, message + 4));
  ResetEvent(event);
  g_callbacks = 0;

  ASSERT_TRUE(PullTheAdapter());
  ASSERT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0) << "no device error reported";
  EXPECT_EQ(g_callbacks.load(), 1);
  uint8_t buffer[300];
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ldv_read(0, buffer, sizeof buffer), LDV_DEVICE_ERROR);
    EXPECT_EQ(ldv_write(0, message, sizeof message), LDV_DEVICE_ERROR);
  }
  // The close on a thread of its own, so that a hang fails the test.
  int32_t closed = -100;
  HANDLE closer = CreateThread(nullptr, 0, CloseHandleZero, &closed, 0, nullptr);
  ASSERT_NE(closer, nullptr);
  ASSERT_EQ(WaitForSingleObject(closer, 10000), WAIT_OBJECT_0) << "ldv_close hangs";
  CloseHandle(closer);
  EXPECT_EQ(closed, LDV_OK);
  EXPECT_EQ(g_callbacks.load(), 1);  // reported once, nothing after the close
  EXPECT_EQ(ldv_read(0, buffer, sizeof buffer), LDV_NOT_OPEN);

  ASSERT_TRUE(WaitForTheAdapterBack());
  ASSERT_EQ(ldv_open(device.c_str()), LDV_OK);
  ResetEvent(event);
  ASSERT_EQ(ldv_registerevent(0, event), LDV_OK);
  ASSERT_EQ(ldv_write(0, message, sizeof message), LDV_OK);
  ASSERT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(ReadOne(0, kReadLimitMs), std::vector<uint8_t>(message, message + 4));
  EXPECT_EQ(ldv_close(0), LDV_OK);
  CloseHandle(event);
}

TEST(Serial, APortThatDoesNotExistFailsTheOpen) {
  EXPECT_EQ(ldv_open(L"SLTA/77"), LDV_OPEN_FAILED);
  EXPECT_EQ(ldv_open(L"SLTA77"), LDV_OPEN_FAILED);
}

}  // namespace
