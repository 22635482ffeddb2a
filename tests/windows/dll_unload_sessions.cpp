// Load and unload of Velmor.dll around real sessions: two MIP connections
// (the simulated LDV_VNI.DLL) and two serial adapters (the Linux simulated
// SLTA/2 adapter on COM16 and LPS adapter on COM17, linked into the prefix
// by with_simulator.sh). Once every connection is closed, FreeLibrary
// unloads the library, and a new instance opens the same interfaces again.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "velmor_dll.h"

namespace {

constexpr DWORD kReturnsAtOnceMs = 5000;
constexpr int kRounds = 100;

// Each round: load, open the devices (handle 0, then 1, 2, ...), read each
// Neuron ID, close them all, FreeLibrary; the library and the driver library
// are gone after every round.
void RunRounds(const std::vector<const wchar_t*>& devices) {
  for (int round = 0; round < kRounds; ++round) {
    VelmorDll dll;
    ASSERT_TRUE(dll.Load()) << "round " << round << ", error " << GetLastError();
    for (size_t i = 0; i < devices.size(); ++i) {
      const int32_t handle = int32_t(i);
      if (i == 0)
        ASSERT_EQ(dll.open(devices[i]), LDV_OK) << "round " << round;
      else
        ASSERT_EQ(dll.openex(devices[i]), handle) << "round " << round << ", handle " << handle;
      uint8_t id[6];
      EXPECT_EQ(dll.neuron_idex(handle, id), LDV_OK) << "round " << round << ", handle " << handle;
    }
    for (size_t i = 0; i < devices.size(); ++i)
      ASSERT_EQ(dll.close(int32_t(i)), LDV_OK) << "round " << round << ", handle " << i;
    ASSERT_TRUE(FreeLibraryWithin(dll.module, kReturnsAtOnceMs)) << "round " << round;
    ASSERT_EQ(GetModuleHandleW(L"Velmor.dll"), nullptr) << "round " << round;
    ASSERT_EQ(GetModuleHandleW(L"LDV_VNI.DLL"), nullptr) << "round " << round;
  }
}

TEST(DllUnloadSessions, TwoMipConnectionsEveryRoundThenTheLibraryIsGone) {
  RunRounds({L"MIP/sim0", L"MIP/sim1"});
}

// The serial kinds' line watchers wait with the platform layer's
// WaitCommEvent, which under Wine leaves no thread behind (comm_wait.cpp):
// with the system's, the third LoadLibrary faulted in Wine's loader.
TEST(DllUnloadSessions, TwoMipAndTwoSerialConnectionsEveryRoundThenTheLibraryIsGone) {
  RunRounds({L"MIP/sim0", L"MIP/sim1", L"SLTA/16", L"LPS/17"});
}

}  // namespace
