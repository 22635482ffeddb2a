// An LPS interface end to end through the exports of libvelmor.so, against
// the simulated LPS adapter on a pseudo-terminal: the open, messages both
// ways, each fault of the adapter, sequence numbers, and the time-outs driven
// by the platform's tick clock.
#include <string>
#include <vector>

#include "lps_support.h"
#include "support/clock_pump.h"
#include "support/debug_capture.h"
#include "support/frames.h"

namespace {

using namespace lpstest;

Bytes Msg(std::uint8_t cmd, unsigned tag, std::size_t extra = 0) {
  Bytes m = {cmd, std::uint8_t(2 + extra), std::uint8_t(tag >> 8), std::uint8_t(tag)};
  for (std::size_t i = 0; i < extra; ++i) m.push_back(std::uint8_t(0x40 + i));
  return m;
}

// The '>' lines of the byte trace, each with the host's tick count at the
// moment it was written (the sink runs on the writing thread, just before
// the write).
struct TickTrace {
  static void Sink(void* self, LPCWSTR text) {
    auto* t = static_cast<TickTrace*>(self);
    std::u16string s(text);
    if (s.rfind(u"VELMOR: >", 0) != 0) return;
    std::lock_guard<std::mutex> lock(t->mutex);
    t->lines.emplace_back(GetTickCount(), std::string(s.begin(), s.end()));
  }
  TickTrace() {
    PlatSetDebugSink(&Sink, this);
    ldv_debugmode(nullptr, LDV_TRACE_DEBUGGER | LDV_TRACE_SERIAL);
  }
  ~TickTrace() {
    ldv_debugmode(nullptr, 0);
    PlatSetDebugSink(nullptr, nullptr);
  }
  // Ticks of the writes whose dump holds `hex`.
  std::vector<DWORD> TicksOf(const std::string& hex) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<DWORD> out;
    for (auto& [tick, line] : lines)
      if (line.find("0000  " + hex + "\n") != std::string::npos) out.push_back(tick);
    return out;
  }
  std::mutex mutex;
  std::vector<std::pair<DWORD, std::string>> lines;
};

using LpsE2e = LpsLine;

TEST_F(LpsE2e, OpenReadsTheNeuronIdAndDescribesTheLink) {
  std::uint8_t id[6] = {};
  ASSERT_EQ(ldv_neuronID(id), LDV_OK);
  EXPECT_EQ(Bytes(id, id + 6), Bytes(kId.begin(), kId.end()));
  const std::u16string text(ldv_get_versionex(0));
  EXPECT_EQ(text.substr(76), u" : Serial LPS protocol");
  // The query was the first frame of the service: sequence number 0.
  const auto units = HostUnits(adapter->HostBytes());
  ASSERT_GE(units.size(), 2u);
  EXPECT_EQ(units[0].bytes[1], 0);
  EXPECT_EQ(MessageOf(units[0].bytes), sim::NiModel::NeuronIdRequest());
  EXPECT_EQ(units[1].bytes, Bytes{kAck});
}

TEST_F(LpsE2e, MessagesBothWaysInOrder) {
  // Host messages are looped back by the model; the adapter's own come in
  // between.
  std::vector<Bytes> sent;
  for (unsigned i = 0; i < 60; ++i) {
    sent.push_back(Msg(0x70, i, i % 7));
    Write(sent.back());
    if (i % 3 == 0) adapter->SendToHost(Msg(0x71, 1000 + i));
  }
  std::vector<Bytes> looped, own;
  for (int i = 0; i < 80; ++i) {
    auto m = Take();
    ASSERT_TRUE(m) << "message " << i;
    ((*m)[0] == 0x70 ? looped : own).push_back(*m);
  }
  EXPECT_EQ(looped, sent);
  ASSERT_EQ(own.size(), 20u);
  for (unsigned i = 0; i < 20; ++i) EXPECT_EQ(own[i], Msg(0x71, 1000 + 3 * i));
  ASSERT_TRUE(adapter->Model().WaitReceived(61, 2s));
  auto got = adapter->Model().Received();
  got.erase(got.begin());
  EXPECT_EQ(got, sent);
  const auto c = adapter->Counters();
  EXPECT_EQ(c.naksSent + c.naksReceived + c.resends + c.repeatsIgnored, 0u);
}

TEST_F(LpsE2e, SequenceNumbersAcross257Frames) {
  adapter->Model().SetLoopback(false);
  for (unsigned i = 0; i < 256; ++i) Write(Msg(0x70, i));
  ASSERT_TRUE(adapter->Model().WaitReceived(257, 10s));
  const auto frames = HostFrames();
  ASSERT_EQ(frames.size(), 256u);
  // The open's query carried 0 (frame 1); frames 2..256 carry 1..255, and
  // frame 257 carries 1 again.
  for (unsigned i = 0; i < 255; ++i) ASSERT_EQ(frames[i][1], i + 1) << "frame " << i + 2;
  EXPECT_EQ(frames[255][1], 1);
  auto got = adapter->Model().Received();
  EXPECT_EQ(got.size(), 257u);
  EXPECT_EQ(got.back(), Msg(0x70, 255));
}

TEST_F(LpsE2e, NakedEveryTimeIsSent100TimesThenTheNextGoesOut) {
  adapter->Model().SetLoopback(false);
  adapter->FaultNak(100);
  ClockPump pump(1);
  const Bytes first = Msg(0x70, 1), second = Msg(0x70, 2);
  Write(first);
  Write(second);
  ASSERT_TRUE(adapter->Model().WaitReceived(2, 20s));
  const auto frames = HostFrames();
  ASSERT_EQ(frames.size(), 101u);
  for (unsigned i = 0; i < 100; ++i) {
    EXPECT_EQ(frames[i][1], 1);
    EXPECT_EQ(MessageOf(frames[i]), first);
  }
  EXPECT_EQ(frames[100][1], 2);
  EXPECT_EQ(adapter->Model().Received().back(), second);
  EXPECT_EQ(adapter->Counters().naksSent, 100u);
}

struct ClockStart {
  const char* name;
  bool nearWrap;
};
// Printed by its name, so that test names stay the same from build to build.
inline void PrintTo(const ClockStart& c, std::ostream* os) { *os << c.name; }

class LpsTimeoutE2e : public LpsLine, public ::testing::WithParamInterface<ClockStart> {};

TEST_P(LpsTimeoutE2e, NeverAnsweredIsSentFiveTimesEachMoreThan110msApart) {
  adapter->Model().SetLoopback(false);
  adapter->FaultNoAnswer(5);
  TickTrace trace;
  if (GetParam().nearWrap) PlatSetTickCount(0xFFFFFFFFu - 300);
  const Bytes first = Msg(0x70, 7), second = Msg(0x70, 8);
  Write(first);
  Write(second);
  {
    ClockPump pump(1);
    ASSERT_TRUE(adapter->Model().WaitReceived(2, 20s));
  }
  const auto frames = HostFrames();
  // Five of the first message, then the second; a loaded machine may make the
  // adapter's ACK of the second late on the pumped clock, and the host then
  // repeats that frame too.
  ASSERT_GE(frames.size(), 6u);
  for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(frames[i], frames[0]);
  for (size_t i = 6; i < frames.size(); ++i) EXPECT_EQ(frames[i], frames[5]);
  EXPECT_EQ(MessageOf(frames[0]), first);
  EXPECT_EQ(MessageOf(frames[5]), second);
  EXPECT_EQ(frames[5][1], BYTE(frames[0][1] + 1));
  EXPECT_EQ(adapter->Model().Received().back(), second);

  // Each repeat follows the ACK time-out (more than 100 ms) and the resend
  // delay (10 ms) on the protocol's clock readings. A trace stamp is taken a
  // little after the reading it belongs to, and the pumped clock runs on in
  // between, so the stamps get a margin of 10 ms: enough for a busy machine,
  // far too little to let a repeat without its time-out pass.
  constexpr DWORD kStampMarginMs = 10;
  const auto ticks = trace.TicksOf(sim::HexString(frames[0]));
  ASSERT_EQ(ticks.size(), 5u);
  for (unsigned i = 1; i < 5; ++i)
    EXPECT_GT(ticks[i] - ticks[i - 1], 110u - kStampMarginMs) << "transmission " << i + 1;
  const auto next = trace.TicksOf(sim::HexString(frames[5]));
  ASSERT_GE(next.size(), 1u);
  EXPECT_GT(next[0] - ticks[4], 100u - kStampMarginMs) << "the fifth time-out came first";
  if (GetParam().nearWrap) {
    EXPECT_LT(ticks[4], ticks[0]) << "the transmissions straddle the wrap";
  }
}

INSTANTIATE_TEST_SUITE_P(Clock, LpsTimeoutE2e,
                         ::testing::Values(ClockStart{"Plain", false}, ClockStart{"AcrossTheWrap", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Repeat {
  const char* name;
  bool seqZero;
  unsigned copies;
};
// Printed by its name, so that test names stay the same from build to build.
inline void PrintTo(const Repeat& c, std::ostream* os) { *os << c.name; }

class LpsRepeatE2e : public LpsLine, public ::testing::WithParamInterface<Repeat> {};

TEST_P(LpsRepeatE2e, RepeatedFrameDeliveredAsItsNumberSays) {
  if (GetParam().seqZero) {
    adapter->FaultRepeatSeqZero(1);
  } else {
    adapter->FaultLoseAck(1);
  }
  const Bytes m = Msg(0x72, 5), after = Msg(0x72, 6);
  adapter->SendToHost(m);
  adapter->SendToHost(after);
  for (unsigned i = 0; i < GetParam().copies; ++i) EXPECT_EQ(Take(), m) << "copy " << i;
  EXPECT_EQ(Take(), after);
  ASSERT_TRUE(adapter->WaitHostBytes(26 + 3, 2s));  // ACKs: two for m, one for after
  EXPECT_EQ(adapter->Counters().acksReceived, 1u + 3u);  // open's answer, two for m, one for after
  EXPECT_EQ(adapter->Counters().resends, 1u);
}

INSTANTIATE_TEST_SUITE_P(Faults, LpsRepeatE2e,
                         ::testing::Values(Repeat{"SameNumberDeliveredOnce", false, 1},
                                           Repeat{"NumberZeroDeliveredTwice", true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Burst {
  const char* name;
  sim::AckPlacement ack;
};
// Printed by its name, so that test names stay the same from build to build.
inline void PrintTo(const Burst& c, std::ostream* os) { *os << c.name; }

class LpsBurstE2e : public LpsLine, public ::testing::WithParamInterface<Burst> {};

TEST_P(LpsBurstE2e, TwoFramesAndAnAckInOneWrite) {
  // Frames behind a leading ACK wait for the next wait time-out of the loop.
  ClockPump pump(10);
  const Bytes a = Msg(0x73, 1, 3), b = Msg(0x73, 2), c = Msg(0x73, 3);
  ASSERT_TRUE(adapter->SendBurst({a, b}, GetParam().ack));
  adapter->SendToHost(c);
  EXPECT_EQ(Take(), a);
  EXPECT_EQ(Take(), b);
  EXPECT_EQ(Take(), c);
  const auto k = adapter->Counters();
  EXPECT_EQ(k.naksReceived + k.resends, 0u);
}

INSTANTIATE_TEST_SUITE_P(Placement, LpsBurstE2e,
                         ::testing::Values(Burst{"AckAfter", sim::AckPlacement::kAfter},
                                           Burst{"AckBefore", sim::AckPlacement::kBefore}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LineFault {
  const char* name;
  void (*inject)(sim::LpsAdapter&);
  std::uint64_t naks;  // NAKs the host sends for it
};
// Printed by its name, so that test names stay the same from build to build.
inline void PrintTo(const LineFault& c, std::ostream* os) { *os << c.name; }

class LpsLineFaultE2e : public LpsLine, public ::testing::WithParamInterface<LineFault> {};

TEST_P(LpsLineFaultE2e, AdapterFrameArrivesOnceDespiteTheFault) {
  ClockPump pump(10);
  adapter->SetTries(50);
  GetParam().inject(*adapter);
  const Bytes m = Msg(0x74, 0x2233, 5), after = Msg(0x74, 0x2234);
  adapter->SendToHost(m);
  adapter->SendToHost(after);
  // A frame the host cannot take is sent again when the adapter's own
  // time-out passes on its clock.
  std::optional<Bytes> got;
  for (int i = 0; i < 100 && !(got = Take(20ms)); ++i) adapter->AdvanceClock(250ms);
  EXPECT_EQ(got, m);
  EXPECT_EQ(Take(), after);
  EXPECT_EQ(adapter->Counters().naksReceived, GetParam().naks);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LpsLineFaultE2e,
    ::testing::Values(LineFault{"GarbageInFront", [](sim::LpsAdapter& a) { a.FaultGarbage({0x55, 0xAA, 0x33, 0x00}); }, 0},
                      LineFault{"WrongChecksumIsNaked", [](sim::LpsAdapter& a) { a.FaultWrongChecksum(1); }, 1},
                      LineFault{"WrongHeaderIsSkipped", [](sim::LpsAdapter& a) { a.FaultWrongHeader(1); }, 0},
                      LineFault{"IncompleteFrameIsDiscarded",
                                [](sim::LpsAdapter& a) { a.SendIncompleteFrame(Msg(0x75, 1, 100), 9); }, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LpsE2e, ServiceEndsAndTheNextOpenStartsAtNumberZero) {
  Write(Msg(0x70, 1));
  EXPECT_EQ(Take(), Msg(0x70, 1));
  ASSERT_EQ(ldv_close(0), LDV_OK);
  adapter->ClearRecord();
  ASSERT_EQ(ldv_open(kDevice), LDV_OK);
  const auto units = HostUnits(adapter->HostBytes());
  ASSERT_FALSE(units.empty());
  EXPECT_EQ(units[0].bytes[1], 0);
}

}  // namespace

namespace {

using namespace lpstest;

// At 19200 baud a frame with L = 200 takes about 107 ms on the line, longer
// than the receive time-out; it arrives whole, and none of its payload (full
// of frames of its own) comes out as a message.
TEST_F(LpsLine, LongFrameAtLowBaudRateArrives) {
  adapter->SetBaudRate(19200);
  const Bytes inner = testframes::LpsFrame(9, {0x70, 0x01, 0x5A});
  Bytes m = {0x71, 200};
  for (int i = 0; i < 200; ++i) m.push_back(inner[std::size_t(i) % inner.size()]);
  ASSERT_TRUE(adapter->SendToHost(m));
  EXPECT_EQ(Take(), m);
  adapter->SetBaudRate(0);
  const Bytes after = {0x71, 0x01, 0x99};
  ASSERT_TRUE(adapter->SendToHost(after));
  EXPECT_EQ(Take(), after);
  EXPECT_EQ(adapter->Counters().resends, 0u);
}

// A frame longer than 256 bytes that arrives in one burst is answered at
// once, not after the adapter has sent it again.
TEST_F(LpsLine, FrameLargerThanOneReadIsAnsweredAtOnce) {
  Bytes m = {0x71, 254};
  for (int i = 0; i < 254; ++i) m.push_back(std::uint8_t(i));
  ASSERT_TRUE(adapter->SendToHost(m));
  EXPECT_EQ(Take(), m);
  EXPECT_EQ(adapter->Counters().resends, 0u);
}

// An application that reads late against an adapter that sends fast: while
// RxQueue has no room the adapter's frames are not acknowledged (it sends
// them again), and nothing acknowledged is lost.
TEST_F(LpsLine, SlowReaderLosesNothing) {
  DebugCapture capture;
  ldv_debugmode(nullptr, LDV_TRACE_DEBUGGER);
  adapter->SetAckTimeout(5ms);
  adapter->SetTries(1000000);
  constexpr unsigned kCount = 400;
  std::vector<Bytes> sent;
  for (unsigned i = 0; i < kCount; ++i) {
    sent.push_back({0x71, 20, std::uint8_t(i >> 8), std::uint8_t(i)});
    sent.back().resize(22, std::uint8_t(i * 7));
    ASSERT_TRUE(adapter->SendToHost(sent.back()));
  }
  for (int i = 0; i < 500 && adapter->Counters().ackTimeouts == 0; ++i) Sleep(10);
  ASSERT_GT(adapter->Counters().ackTimeouts, 0u) << "the adapter was never held off";
  for (unsigned i = 0; i < kCount; ++i) {
    const auto got = Take();
    ASSERT_TRUE(got) << "message " << i;
    ASSERT_EQ(*got, sent[i]) << "message " << i;
  }
  std::uint8_t buf[300];
  EXPECT_EQ(ldv_read(0, buf, sizeof buf), LDV_NO_MESSAGE);
  EXPECT_EQ(adapter->Counters().givenUp, 0u);
  ldv_debugmode(nullptr, 0);
  for (const auto& t : capture.Texts()) EXPECT_NE(t.rfind("VELMOR: d", 0), 0u) << t;
}

}  // namespace
