// A serial adapter that vanishes (its pseudo-terminal's master closed, as a
// USB adapter unplugged): the connection reports a device error once, by
// callback and event, answers -3 until it is closed, closes at once, and
// the same port opens again when an adapter is back on it.
#include <velmor/ldv.h>
#include <vplat/hooks.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>

#include "sim/lps_adapter.h"
#include "sim/slta_adapter.h"
#include "support/debug_capture.h"

namespace {

using sim::Bytes;

constexpr DWORD kPort = 53;

std::atomic<int> g_callbacks{0};
void CountCallback() { ++g_callbacks; }

struct Kind {
  const char* label;
  const char16_t* name;
  bool lps;
};
void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.label; }

class VanishedAdapter : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_callbacks = 0;
  }
  void TearDown() override {
    for (int h = 0; h < 32; ++h) ldv_close(h);
    PlatSetComPort(kPort, nullptr);
    CloseHandle(event);
  }
  // A new adapter on COM53 (the old one, if any, is gone by then).
  sim::LineAdapter& PlugIn() {
    if (GetParam().lps)
      adapter = std::make_unique<sim::LpsAdapter>();
    else
      adapter = std::make_unique<sim::SltaAdapter>();
    EXPECT_TRUE(adapter->Start());
    PlatSetComPort(kPort, adapter->SlavePath().c_str());
    return *adapter;
  }
  // A message to the adapter's model comes back as its loop-back answer.
  void ExpectServes() {
    const Bytes message = {0x70, 0x02, 0x55, 0x66};
    ASSERT_EQ(ldv_write(0, message.data(), uint32_t(message.size())), LDV_OK);
    ASSERT_TRUE(adapter->WaitHostMessages(1, std::chrono::seconds(5)));
  }

  std::unique_ptr<sim::LineAdapter> adapter;
  HANDLE event = nullptr;
};

TEST_P(VanishedAdapter, IsADeviceErrorUntilClosedAndThePortOpensAgain) {
  PlugIn();
  ASSERT_EQ(ldv_open(GetParam().name), LDV_OK);
  ASSERT_EQ(ldv_register(0, CountCallback), LDV_OK);
  ASSERT_EQ(ldv_registerevent(0, event), LDV_OK);
  ExpectServes();
  uint8_t buffer[300];
  while (ldv_read(0, buffer, sizeof buffer) == LDV_OK) {
  }
  ResetEvent(event);
  g_callbacks = 0;

  adapter->Stop();  // the line hangs up
  ASSERT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(g_callbacks.load(), 1);
  const Bytes message = {0x70, 0x02, 0x55, 0x66};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ldv_read(0, buffer, sizeof buffer), LDV_DEVICE_ERROR);
    EXPECT_EQ(ldv_write(0, message.data(), uint32_t(message.size())), LDV_DEVICE_ERROR);
  }
  EXPECT_EQ(ldv_close(0), LDV_OK);
  EXPECT_EQ(g_callbacks.load(), 1);  // reported once, and nothing after the close
  EXPECT_EQ(ldv_read(0, buffer, sizeof buffer), LDV_NOT_OPEN);

  // The adapter plugged back: the same port opens and serves.
  PlugIn();
  ASSERT_EQ(ldv_open(GetParam().name), LDV_OK);
  ResetEvent(event);
  ASSERT_EQ(ldv_registerevent(0, event), LDV_OK);
  ExpectServes();
  ASSERT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);  // the answer
  EXPECT_EQ(ldv_read(0, buffer, sizeof buffer), LDV_OK);
}

// Messages that wait for a silent adapter when it goes away are counted and
// traced as given up (kind 'd', code 2), not lost without a word.
TEST(VanishedSltaAdapter, MessagesStillQueuedAreTracedAsGivenUp) {
  sim::SltaAdapter adapter;
  ASSERT_TRUE(adapter.Start());
  PlatSetComPort(kPort, adapter.SlavePath().c_str());
  ASSERT_EQ(ldv_open(u"SLTA/53:115200"), LDV_OK);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(ldv_registerevent(0, event), LDV_OK);
  adapter.FaultSilence(sim::kAlways);  // no go-ahead: what is written stays queued
  // Count host bytes from here on: the open's own exchange was handled by the
  // adapter before the open returned.
  adapter.ClearRecord();
  DebugCapture capture;
  ldv_debugmode(nullptr, LDV_TRACE_DEBUGGER);
  const Bytes message = {0x70, 0x02, 0x55, 0x66};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ldv_write(0, message.data(), uint32_t(message.size())), LDV_OK);
  ASSERT_TRUE(adapter.WaitHostBytes(1, std::chrono::seconds(5)));  // the first one's request
  adapter.Stop();
  ASSERT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(ldv_close(0), LDV_OK);
  ldv_debugmode(nullptr, 0);
  int dropped = 0;
  for (const auto& text : capture.Texts()) {
    if (text.rfind("VELMOR: d", 0) != 0) continue;
    ++dropped;
    EXPECT_NE(text.find("  2  > 0000  70 02 55 66"), std::string::npos) << text;
  }
  // The one that waits for its go-ahead belongs to the protocol; the two
  // behind it were still in the queue.
  EXPECT_EQ(dropped, 2);
  PlatSetComPort(kPort, nullptr);
  CloseHandle(event);
}

INSTANTIATE_TEST_SUITE_P(Kinds, VanishedAdapter,
                         ::testing::Values(Kind{"Slta", u"SLTA/53:115200", false},
                                           Kind{"Lps", u"LPS/53:115200", true}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
