// Sessions of native interfaces against what applications do to them: a
// close from the callback, a close racing a callback that blocks, an open
// whose Neuron-ID query is flooded by other messages, reopens beside a reader
// that polls all the time, a receive queue that the application does not
// empty, failing opens racing the other exports, and reconnects beyond the 31 handles. Through the exports of libvelmor.so,
// on the simulated driver and library and on the diag fixture's driver
// (whose every open is an interface of its own).
#include <velmor/ldv.h>
#include <vplat/hooks.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim_native.h"
#include "support/callback_log.h"
#include "support/clock_pump.h"
#include "support/polled_reopens.h"
#include "support/read_one.h"

namespace {

const std::string kVersion = "Orbenix Mini VELMOR LON Interface DLL Version 7.04 for WinCE from 02/07/2013";

struct Kind {
  const char16_t* name;
  const char16_t* library;
};
inline void PrintTo(const Kind& k, std::ostream* os) { *os << vt::ToUtf8(k.name); }

class NativeSessions : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PlatRegistryLoadText(kSimStreamDriverRegistry));
    device = SimNativeDeviceOf(GetParam().library);
    ASSERT_NE(device, nullptr);
    device->Reset();
    log_ = &log;
    log.name = GetParam().name;
  }
  void TearDown() override {
    SetEvent(log.gate);
    for (int h = 0; h < 32; ++h) ldv_close(h);
    log_ = nullptr;
  }
  void Arrive(uint8_t tag) {
    const uint8_t m[3] = {0x16, 0x01, tag};
    device->Arrive(m, sizeof m);
  }
  SimNativeDevice* device = nullptr;
  CallbackLog log;
};

// The application closes its interface from inside the callback: the close
// succeeds, the session ends when the callback returns, and the connection
// opens again and serves as before.
TEST_P(NativeSessions, CloseFromTheCallbackLeavesAConnectionThatOpensAgain) {
  ASSERT_EQ(ldv_open(GetParam().name), LDV_OK);
  ASSERT_EQ(ldv_register(0, [] {
    log_->calls.fetch_add(1);
    log_->closeResult.store(ldv_close(0));
    uint8_t b[32];
    log_->readAfter.store(ldv_read(0, b, sizeof b));
    // This thread would have to serve the new session: refused at once.
    log_->openAfter.store(ldv_open(log_->name));
    SetEvent(log_->done);
  }), LDV_OK);
  Arrive(0x01);
  ASSERT_EQ(WaitForSingleObject(log.done, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(log.closeResult.load(), LDV_OK);
  EXPECT_EQ(log.readAfter.load(), LDV_NOT_OPEN);
  EXPECT_EQ(log.openAfter.load(), LDV_OPEN_FAILED);
  EXPECT_EQ(ldv_close(0), LDV_NOT_OPEN);

  const size_t queries = device->Model().NeuronIdQueries();
  ASSERT_EQ(ldv_open(GetParam().name), LDV_OK);
  EXPECT_EQ(device->Model().NeuronIdQueries(), queries + 1);
  EXPECT_EQ(device->Opens(), 1u);  // the first session's device was released
  const uint8_t m[3] = {0x70, 0x01, 0x5A};
  ASSERT_EQ(ldv_write(0, m, sizeof m), LDV_OK);
  EXPECT_EQ(ReadOne(0), std::vector<uint8_t>(m, m + 3));
  EXPECT_EQ(log.calls.load(), 1);
}

// Messages keep arriving while another thread closes: once ldv_close has
// returned, no callback is running and none begins.
TEST_P(NativeSessions, NoCallbackRunsAfterTheCloseReturns) {
  ASSERT_EQ(ldv_open(GetParam().name), LDV_OK);
  ASSERT_EQ(ldv_register(0, [] {
    log_->running.store(true);
    log_->calls.fetch_add(1);
    SetEvent(log_->entered);
    uint8_t b[32];
    while (ldv_read(0, b, sizeof b) == LDV_OK) {
    }
    std::this_thread::yield();
    log_->running.store(false);
  }), LDV_OK);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    for (uint8_t i = 0; !stop.load(); ++i) {
      Arrive(i);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  ASSERT_EQ(WaitForSingleObject(log.entered, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(ldv_close(0), LDV_OK);
  const bool runningAtReturn = log.running.load();
  const int callsAtReturn = log.calls.load();
  for (int i = 0; i < 50; ++i) Arrive(0xEE);
  stop.store(true);
  flood.join();
  EXPECT_FALSE(runningAtReturn);
  // The device is closed now; its own backlog reaches nobody.
  ASSERT_EQ(ldv_open(GetParam().name), LDV_OK);
  EXPECT_EQ(ldv_close(0), LDV_OK);
  EXPECT_EQ(log.calls.load(), callsAtReturn);
}

// A callback blocks longer than the close waits for it. The close returns
// at its time bound; the interface counts as closed, the blocked callback's
// own reads find it closed, no further callback of that session runs, and
// an open waits for the old session to end instead of sharing the thread
// with it, so the old callback never sees the new session's messages.
TEST_P(NativeSessions, CloseRacingASlowCallback) {
  ASSERT_EQ(ldv_open(GetParam().name), LDV_OK);
  // Once the gate opens, its reads find the interface closed: whatever the
  // new session has queued by then stays with it.
  ASSERT_EQ(ldv_register(0, BlockUntilTheGateThenReadAll), LDV_OK);
  Arrive(0x01);
  ASSERT_EQ(WaitForSingleObject(log.entered, 5000), WAIT_OBJECT_0);
  {
    ClockPump pump;  // past the close's time bound at once
    EXPECT_EQ(ldv_close(0), LDV_OK);
    uint8_t b[32];
    EXPECT_EQ(ldv_read(0, b, sizeof b), LDV_NOT_OPEN);
    // The blocked callback still holds the session; its device stays open
    // until the callback returns, and the connection cannot serve a new one.
    EXPECT_EQ(device->Opens(), 1u);
    Arrive(0x02);
    EXPECT_EQ(ldv_open(GetParam().name), LDV_OPEN_FAILED);
  }
  const size_t queries = device->Model().NeuronIdQueries();
  std::atomic<int32_t> reopened{99};
  std::thread opener([&] { reopened.store(ldv_open(GetParam().name)); });
  SetEvent(log.gate);
  ASSERT_EQ(WaitForSingleObject(log.done, 5000), WAIT_OBJECT_0);
  opener.join();
  EXPECT_EQ(log.readAfter.load(), LDV_NOT_OPEN);
  ASSERT_EQ(reopened.load(), LDV_OK);
  // One request: its answer reached the new session.
  EXPECT_EQ(device->Model().NeuronIdQueries(), queries + 1);
  EXPECT_EQ(device->Opens(), 1u);
  EXPECT_EQ(log.calls.load(), 1);
  const uint8_t m[3] = {0x70, 0x01, 0x33};
  ASSERT_EQ(ldv_write(0, m, sizeof m), LDV_OK);
  EXPECT_EQ(ReadOne(0), std::vector<uint8_t>(m, m + 3));
}

// Other messages arrive all the time and the Neuron-ID answer never does:
// the open still ends at its one deadline, after two requests.
TEST_P(NativeSessions, QueryFloodedByOtherMessagesKeepsItsDeadline) {
  device->Model().InjectFault(sim::NiFault::kSilence);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    for (uint8_t i = 0; !stop.load(); ++i) {
      Arrive(i);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  int32_t result;
  {
    ClockPump pump;
    result = ldv_open(GetParam().name);
  }
  stop.store(true);
  flood.join();
  EXPECT_EQ(result, LDV_DEVICE_ERROR);
  EXPECT_EQ(device->Model().NeuronIdQueries(), 2u);
}

// Long messages arrive all the time while the open waits for its answer:
// however many, they do not hold the answer up.
TEST_P(NativeSessions, QueryPassesLongMessagesThatArriveFirst) {
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::vector<uint8_t> m(200, 0x5A);
    m[0] = 0x16;
    m[1] = 198;
    while (!stop.load()) {
      device->Arrive(m.data(), m.size());
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  const int32_t result = ldv_open(GetParam().name);
  stop.store(true);
  flood.join();
  EXPECT_EQ(result, LDV_OK);
  if (result == LDV_OK) {
    EXPECT_EQ(ldv_close(0), LDV_OK);
  }
}

// A reader thread polls handle 0 all the time while the handle is closed and
// opened again: every open finds its Neuron-ID answer, the reader never sees
// it, and the messages that came in before the answer are the reader's, in
// their order.
TEST_P(NativeSessions, ReopensBesideAPollingReader) {
  const std::vector<std::vector<uint8_t>> before = {{0x16, 0x02, 0xA1, 0x01}, {0x16, 0x03, 0xB2, 0x02, 0x03}};
  device->Model().SetBeforeNeuronId(before);
  const PolledReopens run = ReopenBesideAPoller(GetParam().name, 5, before.size());
  EXPECT_EQ(run.opens, std::vector<int32_t>(5, LDV_OK));
  std::vector<std::vector<uint8_t>> expected;
  for (int i = 0; i < 5; ++i) expected.insert(expected.end(), before.begin(), before.end());
  EXPECT_EQ(run.read, expected);
}

// The application does not read: once the receive queue cannot take a
// message of the largest size, the thread stops reading the driver, and
// what arrives waits there. Nothing is lost; all comes in order.
TEST_P(NativeSessions, FullReceiveQueueLeavesMessagesInTheDriver) {
  ASSERT_EQ(ldv_open(GetParam().name), LDV_OK);
  ASSERT_EQ(ldv_register(0, [] { log_->calls.fetch_add(1); }), LDV_OK);
  constexpr int kMessages = 60;  // 100-byte messages, 102 bytes a record
  for (int i = 0; i < kMessages; ++i) {
    std::vector<uint8_t> m(100, uint8_t(i));
    m[0] = 0x16;
    m[1] = 98;
    device->Arrive(m.data(), m.size());
  }
  // 38 records leave less than one largest record (275 bytes) of the 4096.
  for (int i = 0; i < 5000 && log.calls.load() < 38; ++i) Sleep(1);
  ASSERT_EQ(log.calls.load(), 38);
  for (int i = 0; i < kMessages; ++i) {
    const auto m = ReadOne(0);
    ASSERT_EQ(m.size(), 100u) << "message " << i;
    EXPECT_EQ(m[2], uint8_t(i));
  }
  EXPECT_EQ(log.calls.load(), kMessages);
}

// Lengths 0 and 1 hold no message: refused as not written, never handed to
// the driver; two bytes are the shortest message that goes through.
TEST_P(NativeSessions, WritesShorterThanTwoBytesNeverReachTheDriver) {
  ASSERT_EQ(ldv_open(GetParam().name), LDV_OK);
  const size_t before = device->Model().ReceivedCount();
  const uint8_t m[2] = {0x70, 0x00};
  EXPECT_EQ(ldv_write(0, m, 0), LDV_NOT_WRITTEN);
  EXPECT_EQ(ldv_write(0, nullptr, 0), LDV_NOT_WRITTEN);
  EXPECT_EQ(ldv_write(0, m, 1), LDV_NOT_WRITTEN);
  EXPECT_EQ(device->Model().ReceivedCount(), before);
  EXPECT_EQ(ldv_write(0, m, 2), LDV_OK);
  EXPECT_EQ(ReadOne(0), std::vector<uint8_t>(m, m + 2));
}

INSTANTIATE_TEST_SUITE_P(Kinds, NativeSessions,
                         ::testing::Values(Kind{u"LDV/LON1:", u"libvelmor_simldv.so"},
                                           Kind{u"MIP/sim0", u"LDV_VNI.DLL"}),
                         [](const auto& info) { return info.index == 0 ? std::string("StreamDriver") : std::string("Library"); });

// The diag fixture's driver: each open an interface of its own; "LDV/DZF2:"
// never answers.
constexpr char kFixtureRegistry[] =
    "REGEDIT4\n"
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\DiagFix]\n"
    "\"Prefix\"=\"DZF\"\n"
    "\"Dll\"=\"libdiagfix_driver.so\"\n"
    "\"Index\"=dword:00000001\n"
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\DiagFixMute]\n"
    "\"Prefix\"=\"DZF\"\n"
    "\"Dll\"=\"libdiagfix_driver.so\"\n"
    "\"Index\"=dword:00000002\n";

class Handles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(PlatRegistryLoadText(kFixtureRegistry)); }
  void TearDown() override {
    for (int h = 0; h < 32; ++h) ldv_close(h);
  }
};

// Three threads call the other exports on the handle that a fourth keeps
// failing to open: every call answers for a missing or a closed connection,
// never with a freed one.
TEST_F(Handles, FailingOpensRaceTheOtherExports) {
  int32_t h = 1;
  while (h < 32 && ldv_close(h) != LDV_NO_SUCH_HANDLE) ++h;
  ASSERT_LT(h, 32) << "no free slot";
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  callers.emplace_back([&] {
    uint8_t b[32];
    while (!stop.load()) {
      const int32_t r = ldv_read(h, b, sizeof b);
      bad += r != LDV_NO_SUCH_HANDLE && r != LDV_NOT_OPEN;
    }
  });
  callers.emplace_back([&] {
    const uint8_t m[2] = {0x70, 0x00};
    uint8_t id[6];
    while (!stop.load()) {
      const int32_t w = ldv_write(h, m, sizeof m);
      bad += w != LDV_NO_SUCH_HANDLE && w != LDV_NOT_OPEN;
      const int32_t n = ldv_neuronIDex(h, id);
      bad += n != LDV_NO_SUCH_HANDLE && n != LDV_OK;
    }
  });
  callers.emplace_back([&] {
    while (!stop.load()) bad += vt::ToUtf8(ldv_get_versionex(h)) != kVersion;
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(ldv_openex(i % 2 ? u"LDV/NONE1:" : u"FOO/1"), LDV_OPEN_FAILED);
  }
  stop.store(true);
  for (auto& t : callers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(ldv_close(h), LDV_NO_SUCH_HANDLE);  // the slot is free again
}

// With every handle reserved, ldv_openex opens again the connection that was
// closed longest ago; until then a closed handle answers 3. A failed open
// there leaves the handle closed and reserved.
TEST_F(Handles, ReconnectsReuseTheHandleClosedLongestAgo) {
  std::set<int32_t> open;
  for (int i = 0; i < 31; ++i) {
    const int32_t h = ldv_openex(u"LDV/DZF1:");
    ASSERT_GE(h, 1);
    open.insert(h);
  }
  ASSERT_EQ(open.size(), 31u);
  EXPECT_EQ(ldv_openex(u"LDV/DZF1:"), LDV_OPEN_FAILED);  // all open
  for (int32_t h : {7, 3, 20}) ASSERT_EQ(ldv_close(h), LDV_OK);
  uint8_t b[32];
  EXPECT_EQ(ldv_read(7, b, sizeof b), LDV_NOT_OPEN);
  EXPECT_EQ(ldv_openex(u"LDV/DZF1:"), 7);
  EXPECT_EQ(ldv_openex(u"LDV/DZF1:"), 3);
  // The stale handle 7 now addresses the new interface.
  EXPECT_EQ(ldv_read(7, b, sizeof b), LDV_NO_MESSAGE);
  {
    ClockPump pump;
    EXPECT_EQ(ldv_openex(u"LDV/DZF2:"), LDV_OPEN_FAILED);  // takes 20, never answers
  }
  EXPECT_EQ(ldv_close(20), LDV_NOT_OPEN);
  EXPECT_EQ(ldv_openex(u"LDV/DZF1:"), 20);
  EXPECT_EQ(ldv_openex(u"LDV/DZF1:"), LDV_OPEN_FAILED);
}

// Eight threads reconnect again and again, far beyond 31 opens: none fails.
TEST_F(Handles, ReconnectStormNeverRunsOutOfHandles) {
  std::atomic<int> opened{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 12; ++i) {
        const int32_t h = ldv_openex(u"LDV/DZF1:");
        if (h < 1) {
          failed.fetch_add(1);
          continue;
        }
        opened.fetch_add(1);
        uint8_t id[6];
        if (ldv_neuronIDex(h, id) != LDV_OK || id[1] != 0xD1 || ldv_close(h) != LDV_OK) failed.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(opened.load(), 96);
}

}  // namespace
