// End to end through the exports of Velmor.dll on Windows over a serial
// line: the Linux simulated adapter's pseudo-terminal is a COM port of the
// Wine prefix (with_simulator.sh), above 9 so that the \\.\COMn form is
// needed. The device name comes in VELMOR_TEST_DEVICE.
#include <gtest/gtest.h>
#include <velmor/ldv.h>
#include <vplat/win32.h>

#include <string>
#include <vector>

namespace {

std::wstring Device() {
  wchar_t name[64] = {};
  GetEnvironmentVariableW(L"VELMOR_TEST_DEVICE", name, 64);
  return name;
}

std::vector<uint8_t> ReadOne(int32_t handle) {
  uint8_t buffer[300];
  for (int i = 0; i < 3000; ++i) {
    if (ldv_read(handle, buffer, sizeof buffer) == LDV_OK) return {buffer, buffer + 2 + buffer[1]};
    Sleep(1);
  }
  return {};
}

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
    EXPECT_EQ(ReadOne(0), std::vector<uint8_t>(message, message + 4));
    EXPECT_EQ(ldv_close(0), LDV_OK);
    CloseHandle(event);
  }
}

TEST(Serial, APortThatDoesNotExistFailsTheOpen) {
  EXPECT_EQ(ldv_open(L"SLTA/77"), LDV_OPEN_FAILED);
  EXPECT_EQ(ldv_open(L"SLTA77"), LDV_OPEN_FAILED);
}

}  // namespace
