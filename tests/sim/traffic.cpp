// The network side's own messages: traffic and script parsing, their
// schedule on a given clock, and a script played by the SLTA/2 adapter on
// its adapter clock (moved by the test, so that nothing waits for real time).
#include "sim/traffic.h"

#include <gtest/gtest.h>

#include "sim/pty_host.h"
#include "sim/slta_adapter.h"

namespace {

using sim::Bytes;

TEST(Traffic, ParsesRateAndSizeAndRefusesTheRest) {
  std::string error;
  auto plan = sim::ParseTraffic("250", 254, error);
  ASSERT_TRUE(plan) << error;
  EXPECT_EQ(plan->rate, 250u);
  EXPECT_EQ(plan->size, 0u);
  plan = sim::ParseTraffic("10:254", 254, error);
  ASSERT_TRUE(plan) << error;
  EXPECT_EQ(plan->size, 254u);
  for (const char* bad : {"", "0", "x", "10:", "10:5", "10:255", "-1", "100001", "10:6:7"})
    EXPECT_FALSE(sim::ParseTraffic(bad, 254, error)) << bad;
  EXPECT_NE(error.find("SIZE of 6..254"), std::string::npos) << error;
}

TEST(Traffic, ScriptLinesAndTheErrorOfABadOne) {
  std::string error;
  auto script = sim::ParseScript("# a comment\n\n0 70 02 55 66\r\n  10 70:02:55:67\n10 7100\n", 254, error);
  ASSERT_TRUE(script) << error;
  ASSERT_EQ(script->size(), 3u);
  EXPECT_EQ((*script)[1].ms, 10u);
  EXPECT_EQ((*script)[1].message, (Bytes{0x70, 0x02, 0x55, 0x67}));
  EXPECT_EQ((*script)[2].message, (Bytes{0x71, 0x00}));

  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"0 70 02 55 66\n#\nx 70 00\n", "line 3: 'x' is not a time"},
      {"5 70 00\n4 70 00\n", "line 2: the time 4 ms is before the line above's (5 ms)"},
      {"0 70 02 55\n", "line 1: the length byte says 2 bytes follow, but 1 do"},
      {"0 70 0\n", "line 1: a hex byte has one digit"},
      {"0 70 0G\n", "line 1: 'G' is not a hex digit"},
      {"0\n", "line 1: a message needs at least"},
      {"0 70 03 01 02 03\n", "line 1: the message has 5 bytes; this interface's longest is 4"},
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(sim::ParseScript(b.text, 4, error)) << b.text;
    EXPECT_EQ(error.rfind(b.error, 0), 0u) << error;
  }
  EXPECT_FALSE(sim::LoadScript("/nonexistent/script", 254, error));
  EXPECT_NE(error.find("/nonexistent/script: cannot be read"), std::string::npos) << error;
}

TEST(Traffic, ScheduleNumbersMessagesAndLosesWhatFindsNoRoom) {
  sim::NetworkOrigin origin;
  origin.SetTraffic({10, 8}, 254);
  origin.SetScript({{150, {0x71, 0x00}}});
  std::uint64_t dropped = 0;
  EXPECT_EQ(origin.NextUs(), UINT64_MAX);  // nothing before the first open
  EXPECT_TRUE(origin.Due(5000000, 100, dropped).empty());
  origin.Begin(1000000);
  origin.Begin(2000000);  // a later open changes nothing
  auto due = origin.Due(1099999, 100, dropped);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].message, (Bytes{0x70, 0x06, 0, 0, 0, 0, 6, 7}));
  EXPECT_EQ(origin.NextUs(), 1100000u);
  // 100 ms: traffic 1; 150 ms: the script's message; 200 ms: traffic 2.
  due = origin.Due(1200000, 100, dropped);
  ASSERT_EQ(due.size(), 3u);
  EXPECT_EQ(due[0].message[5], 1);
  EXPECT_EQ(due[1].message, (Bytes{0x71, 0x00}));
  EXPECT_FALSE(due[1].traffic);
  EXPECT_EQ(due[2].message[5], 2);
  // A second later with room for 2: messages 3 and 4 go, 5 to 12 are lost.
  due = origin.Due(2200000, 2, dropped);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[1].message[5], 4);
  EXPECT_EQ(dropped, 8u);
  EXPECT_EQ(origin.NextSequence(), 13u);
  EXPECT_EQ(origin.NextUs(), 2300000u);
}

TEST(Traffic, RandomSizesSpanTheKind) {
  sim::NetworkOrigin origin;
  origin.SetTraffic({1000, 0}, 254);
  origin.Begin(0);
  std::uint64_t dropped = 0;
  std::size_t shortest = 999, longest = 0;
  for (const auto& item : origin.Due(999000, 1000, dropped)) {
    ASSERT_EQ(item.message.size(), 2u + item.message[1]);
    shortest = std::min(shortest, item.message.size());
    longest = std::max(longest, item.message.size());
  }
  EXPECT_EQ(shortest, 6u);
  EXPECT_EQ(longest, 254u);
}

// The host's side of one adapter exchange: request, go-ahead, frame; the
// frame's message (command, L, L bytes).
Bytes TakeAdapterMessage(simtest::PtyHost& host) {
  if (host.Read(1) != Bytes{0x01}) return {};
  host.Send({0xFE});
  const Bytes head = host.Read(2);
  if (head.size() != 2) return {};
  const Bytes rest = host.Read(head[0] + 1u);
  if (rest.size() != head[0] + 1u) return {};
  Bytes m{rest[0], static_cast<std::uint8_t>(head[0] - 1)};
  m.insert(m.end(), rest.begin() + 1, rest.end() - 1);
  return m;
}

TEST(Traffic, SltaAdapterPlaysAScriptOnItsClockFromTheHostsFirstByte) {
  sim::SltaAdapter adapter;
  // A minute apart: real time never reaches the later lines in a test.
  adapter.SetScript({{0, {0x70, 0x02, 0x01, 0x02}}, {60000, {0x70, 0x01, 0x03}}, {60000, {0x71, 0x00}}});
  adapter.SetRecording(false);  // as simulate runs it: nothing kept that grows
  ASSERT_TRUE(adapter.Start());
  simtest::PtyHost host(adapter.SlavePath());
  ASSERT_TRUE(host.ok());
  EXPECT_TRUE(host.Read(1, std::chrono::milliseconds(100)).empty());  // nothing before the host's first byte
  host.Send({0x55});  // the host's open
  EXPECT_EQ(TakeAdapterMessage(host), (Bytes{0x70, 0x02, 0x01, 0x02}));
  EXPECT_TRUE(host.Read(1, std::chrono::milliseconds(100)).empty());
  adapter.AdvanceClock(std::chrono::seconds(60));
  EXPECT_EQ(TakeAdapterMessage(host), (Bytes{0x70, 0x01, 0x03}));
  EXPECT_EQ(TakeAdapterMessage(host), (Bytes{0x71, 0x00}));
  EXPECT_EQ(adapter.Counters().originated, 3u);
  EXPECT_TRUE(adapter.Record().empty());
  EXPECT_TRUE(adapter.Turnarounds().empty());
  EXPECT_TRUE(adapter.WaitAdapterBytes(7 + 6 + 5, std::chrono::seconds(1)));  // the counts go on
}

}  // namespace
