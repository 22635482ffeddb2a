// The native backend on the simulated stream driver and driver library, loaded
// by the platform: the data event's name, the stand-by for a missing CancelIo,
// and closes that meet.
#include <vplat/testing.h>

#include <gtest/gtest.h>

#include <thread>

#include "backend/ldv.h"
#include "sim_native.h"

namespace {

class Backend : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PlatRegistryLoadText(kSimStreamDriverRegistry));
    stream = SimNativeDeviceOf(u"libvelmor_simldv.so");
    library = SimNativeDeviceOf(u"LDV_VNI.DLL");
    ASSERT_NE(stream, nullptr);
    ASSERT_NE(library, nullptr);
    stream->Reset();
    library->Reset();
  }
  SimNativeDevice* stream = nullptr;
  SimNativeDevice* library = nullptr;
};

TEST_F(Backend, StreamDriverLearnsTheEventNameOfItsHandle) {
  cLdv ldv;
  ASSERT_TRUE(ldv.Open(u"LON1:", 0));
  EXPECT_EQ(ldv.nMode, LDV_MODE_STREAM);
  char expected[32];
  snprintf(expected, sizeof expected, "CLdvEv%08X", unsigned(ULONG_PTR(ldv.hDevice.load())));
  EXPECT_EQ(stream->EventName(), expected);
  // One message each way through the driver.
  const BYTE m[3] = {0x70, 0x01, 0x42};
  ASSERT_TRUE(ldv.LdvWrite(m, 3, nullptr));
  ASSERT_EQ(WaitForSingleObject(ldv.hDataEvent.load(), 5000), WAIT_OBJECT_0);
  EXPECT_EQ(ldv.LdvRead(ldv.RxBuffer, LDV_RX_CAPACITY, nullptr), 3);
  EXPECT_EQ(ldv.RxBuffer[2], 0x42);
  // Nothing more waiting: the stream read is pending, not a failure.
  EXPECT_EQ(ldv.LdvRead(ldv.RxBuffer, LDV_RX_CAPACITY, nullptr), 0);
  EXPECT_TRUE(ldv.Cancel());
  ldv.Close();
  EXPECT_EQ(ldv.hDevice.load(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(ldv.hDataEvent.load(), nullptr);
  EXPECT_EQ(ldv.nMode, LDV_MODE_STREAM);  // the mode stays after the close
  ldv.Close();                           // nothing left to close
  EXPECT_EQ(stream->Opens(), 0u);
}

TEST_F(Backend, WithoutCancelIoTheStandByReportsNotImplemented) {
  PlatSetModuleHidden(u"KERNEL32.dll", TRUE);
  {
    cLdv ldv;
    PlatSetModuleHidden(u"KERNEL32.dll", FALSE);
    EXPECT_EQ(ldv.hKernelModule, nullptr);
    ASSERT_TRUE(ldv.Open(u"LON1:", 0));
    SetLastError(0);
    EXPECT_FALSE(ldv.Cancel());
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CALL_NOT_IMPLEMENTED));
    // The backend works all the same, and closes.
    const BYTE m[2] = {0x70, 0x00};
    EXPECT_TRUE(ldv.LdvWrite(m, 2, nullptr));
  }
  EXPECT_EQ(stream->Opens(), 0u);
}

TEST_F(Backend, LibraryModeNamesItsEventAndCancelsNothing) {
  cLdv ldv;
  ASSERT_TRUE(ldv.Open(u"anything", 1));
  EXPECT_EQ(ldv.nMode, LDV_MODE_LIBRARY);
  char expected[32];
  snprintf(expected, sizeof expected, "CLdvEv%08X", unsigned(ldv.dwEventId));
  EXPECT_EQ(library->EventName(), expected);
  EXPECT_FALSE(ldv.Cancel());
  const BYTE m[4] = {0x70, 0x02, 0x01, 0x02};
  ASSERT_TRUE(ldv.LdvWrite(m, 4, nullptr));
  ASSERT_EQ(WaitForSingleObject(ldv.hDataEvent.load(), 5000), WAIT_OBJECT_0);
  // The library states no length: it is the second byte plus 2.
  EXPECT_EQ(ldv.LdvRead(ldv.RxBuffer, LDV_RX_CAPACITY, nullptr), 4);
  EXPECT_EQ(ldv.LdvRead(ldv.RxBuffer, LDV_RX_CAPACITY, nullptr), 0);  // 6: none waiting
  library->SetFaults(SIM_FAULT_READ_ABORT);
  EXPECT_EQ(ldv.LdvRead(ldv.RxBuffer, LDV_RX_CAPACITY, nullptr), -1);
  ldv.Close();
  EXPECT_EQ(ldv.hLibrary.load(), nullptr);
  EXPECT_EQ(library->Opens(), 0u);
  // Writes after the close fail instead of reaching an unloaded library.
  EXPECT_FALSE(ldv.LdvWrite(m, 4, nullptr));
}

// The message thread (device error) and the close routine may close at once:
// each handle goes exactly once, whoever gets there first.
TEST_F(Backend, ClosesThatMeetCloseEachHandleOnce) {
  for (int kind = 0; kind < 2; ++kind) {
    for (int round = 0; round < 100; ++round) {
      cLdv ldv;
      ASSERT_TRUE(ldv.Open(kind == 0 ? u"LON1:" : u"x", kind));
      std::thread a([&] { ldv.Close(); });
      std::thread b([&] { ldv.Close(); });
      a.join();
      b.join();
      ASSERT_EQ((kind == 0 ? stream : library)->Opens(), 0u) << "round " << round;
    }
  }
}

TEST_F(Backend, FailedOpensLeaveNothingBehind) {
  cLdv ldv;
  EXPECT_FALSE(ldv.Open(u"NOP1:", 0));
  library->SetFaults(SIM_FAULT_OPEN_FAILS);
  EXPECT_FALSE(ldv.Open(u"x", 1));
  ldv.Close();
  EXPECT_EQ(ldv.hDataEvent.load(), nullptr);
  EXPECT_EQ(ldv.hLibrary.load(), nullptr);
}

}  // namespace
