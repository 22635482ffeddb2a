// The message thread that ends with each service (the form of platforms
// whose threads hold the library loaded), run here on the simulated driver
// library by setting the connection's bThreadPerService: each session has a
// thread of its own that is gone when the close returns, and the close's
// guarantees hold as they do for a thread that lives with the connection: a
// close from the callback, a close that stops waiting for a slow callback,
// and an open that waits for the old session to end.
#include <velmor/ldv.h>
#include <vplat/testing.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "conn/connection.h"
#include "support/connection_access.h"
#include "trace/trace.h"
#include "sim_native.h"
#include "support/callback_log.h"
#include "support/clock_pump.h"
#include "support/library_env.h"
#include "support/read_one.h"

namespace {

const char16_t kMip[] = u"MIP/sim0";

bool ThreadEnded(const cLdvHandle* c) {
  return ConnAccess::hThread(c) == nullptr || WaitForSingleObject(ConnAccess::hThread(c), 0) == WAIT_OBJECT_0;
}

class PerService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PlatRegistryLoadText(kSimStreamDriverRegistry));
    device = SimNativeDeviceOf(u"LDV_VNI.DLL");
    ASSERT_NE(device, nullptr);
    device->Reset();
    log_ = &log;
    // A failed open makes handle 0's connection; its sessions from now on
    // each have a thread of their own.
    ASSERT_EQ(ldv_open(u"NONE/1"), LDV_OPEN_FAILED);
    connection = GetHandle(0);
    ASSERT_NE(connection, nullptr);
    ConnAccess::bThreadPerService(connection, true);
  }
  void TearDown() override {
    SetEvent(log.gate);
    ldv_close(0);
    ConnAccess::bThreadPerService(connection, THREAD_PER_SERVICE);
    log_ = nullptr;
  }
  void Arrive(uint8_t tag) {
    const uint8_t m[3] = {0x16, 0x01, tag};
    device->Arrive(m, sizeof m);
  }
  void ExpectLoopback(uint8_t tag) {
    const uint8_t m[3] = {0x70, 0x01, tag};
    ASSERT_EQ(ldv_write(0, m, sizeof m), LDV_OK);
    EXPECT_EQ(ReadOne(0), std::vector<uint8_t>(m, m + 3));
  }
  SimNativeDevice* device = nullptr;
  cLdvHandle* connection = nullptr;
  CallbackLog log;
};

TEST_F(PerService, EachSessionHasAThreadThatIsGoneWhenTheCloseReturns) {
  std::vector<DWORD> threads;
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(ldv_open(kMip), LDV_OK) << round;
    EXPECT_FALSE(ThreadEnded(connection)) << round;
    threads.push_back(connection->ThreadId());
    ExpectLoopback(uint8_t(round));
    ASSERT_EQ(ldv_close(0), LDV_OK) << round;
    EXPECT_TRUE(ThreadEnded(connection)) << round;
    EXPECT_EQ(device->Opens(), 0u) << round;  // released by the close
  }
  EXPECT_NE(threads[0], threads[1]);
  EXPECT_NE(threads[1], threads[2]);
}

TEST_F(PerService, CloseFromTheCallbackEndsTheThreadAndTheNextOpenStartsOne) {
  ASSERT_EQ(ldv_open(kMip), LDV_OK);
  const DWORD first = connection->ThreadId();
  ASSERT_EQ(ldv_register(0, [] {
    log_->calls.fetch_add(1);
    log_->closeResult.store(ldv_close(0));
    SetEvent(log_->done);
  }), LDV_OK);
  Arrive(0x01);
  ASSERT_EQ(WaitForSingleObject(log.done, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(log.closeResult.load(), LDV_OK);
  // The open waits for the old thread to end and release the device.
  ASSERT_EQ(ldv_open(kMip), LDV_OK);
  EXPECT_NE(connection->ThreadId(), first);
  EXPECT_EQ(device->Opens(), 1u);
  ExpectLoopback(0x5A);
  EXPECT_EQ(log.calls.load(), 1);
}

TEST_F(PerService, CloseRacingASlowCallbackThenAnOpenThatWaitsForTheOldThread) {
  ASSERT_EQ(ldv_open(kMip), LDV_OK);
  const DWORD first = connection->ThreadId();
  ASSERT_EQ(ldv_register(0, BlockUntilTheGateThenReadAll), LDV_OK);
  Arrive(0x01);
  ASSERT_EQ(WaitForSingleObject(log.entered, 5000), WAIT_OBJECT_0);
  {
    ClockPump pump;  // past the close's time bound at once
    EXPECT_EQ(ldv_close(0), LDV_OK);
    EXPECT_FALSE(ThreadEnded(connection));  // the callback still runs on it
    EXPECT_EQ(device->Opens(), 1u);
    EXPECT_EQ(ldv_open(kMip), LDV_OPEN_FAILED);
  }
  std::atomic<int32_t> reopened{99};
  std::thread opener([&] { reopened.store(ldv_open(kMip)); });
  SetEvent(log.gate);
  ASSERT_EQ(WaitForSingleObject(log.done, 5000), WAIT_OBJECT_0);
  opener.join();
  EXPECT_EQ(log.readAfter.load(), LDV_NOT_OPEN);
  ASSERT_EQ(reopened.load(), LDV_OK);
  EXPECT_NE(connection->ThreadId(), first);
  EXPECT_EQ(device->Opens(), 1u);
  EXPECT_EQ(log.calls.load(), 1);
  ExpectLoopback(0x33);
}

}  // namespace
