// LpsAdapter against a scripted host on the pseudo-terminal: frames,
// acknowledgements, sequence numbers and each fault's bytes.
#include "sim/lps_adapter.h"

#include <functional>

#include <gtest/gtest.h>

#include "sim/pty_host.h"

namespace {

using namespace simtest;
using namespace std::chrono_literals;
using sim::Bytes;
using sim::LpsAdapter;
using testframes::LpsFrame;

constexpr std::uint8_t kAck = 0x06, kNak = 0x15;

const Bytes kMsg = {0x70, 0x02, 0xAA, 0xBB};

class Lps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(adapter.Start());
    host = std::make_unique<PtyHost>(adapter.SlavePath());
    ASSERT_TRUE(host->ok());
  }
  // Host frame, its ACK and its loop-back (acknowledged): proves the adapter
  // handled all bytes before it and has no frame awaiting an answer.
  void Sync(std::uint8_t hostSeq, std::uint8_t adapterSeq, std::uint8_t tag) {
    const Bytes m = {0x70, 0x01, tag};
    Converse(*host, {H(LpsFrame(hostSeq, m)), A({kAck}), A(LpsFrame(adapterSeq, m)), H({kAck})});
    Settle(hostSeq, m);
  }
  // Repeats the host's last frame (non-zero number): the adapter's ACK for it
  // shows that every byte before it, the host's last ACK included, was handled.
  void Settle(std::uint8_t hostSeq, const Bytes& m) { Converse(*host, {H(LpsFrame(hostSeq, m)), A({kAck})}); }
  LpsAdapter adapter;
  std::unique_ptr<PtyHost> host;
};

TEST_F(Lps, FrameLayoutOnTheLine) {
  EXPECT_EQ(LpsFrame(3, {0x60, 0x00}), (Bytes{0x01, 0x03, 0x01, 0xFE, 0x60, 0xA0}));
  EXPECT_EQ(LpsAdapter::Frame(3, {0x60, 0x00}), LpsFrame(3, {0x60, 0x00}));
  EXPECT_EQ(LpsFrame(0, kMsg), (Bytes{0x01, 0x00, 0x03, 0xFC, 0x70, 0xAA, 0xBB, 0x2B}));
}

TEST_F(Lps, HostFrameIsAcknowledgedAndLoopedBack) {
  Converse(*host, {
      H({0x01, 0x00, 0x03, 0xFC, 0x70, 0xAA, 0xBB, 0x2B}), A({kAck}),
      A({0x01, 0x00, 0x03, 0xFC, 0x70, 0xAA, 0xBB, 0x2B}), H({kAck}),
  });
  EXPECT_EQ(adapter.TakeHostMessage(2s), kMsg);
  Sync(1, 1, 0x01);
  const auto c = adapter.Counters();
  EXPECT_EQ(c.framesReceived, 3u);  // with the repetition of Settle
  EXPECT_EQ(c.acksSent, 3u);
  EXPECT_EQ(c.acksReceived, 2u);
  EXPECT_EQ(c.resends, 0u);
}

TEST_F(Lps, NeuronIdQueryAndResponse) {
  const Bytes request = sim::NiModel::NeuronIdRequest();
  Converse(*host, {H(LpsFrame(0, request)), A({kAck}),
                   A(LpsFrame(0, sim::NiModel::NeuronIdResponse(sim::NiModel::kDefaultNeuronId))),
                   H({kAck})});
  EXPECT_EQ(adapter.Model().NeuronIdQueries(), 1u);
}

TEST_F(Lps, WrongChecksumIsNakedAndNotDelivered) {
  Converse(*host, {H({0x01, 0x00, 0x03, 0xFC, 0x70, 0xAA, 0xBB, 0x2C}), A({kNak})});
  Sync(1, 0, 0x02);
  EXPECT_EQ(adapter.HostMessages(), (std::vector<Bytes>{{0x70, 0x01, 0x02}}));
  EXPECT_EQ(adapter.Counters().naksSent, 1u);
}

TEST_F(Lps, RepeatedSequenceNumberIsAcknowledgedButNotDeliveredUnlessZero) {
  Converse(*host, {H(LpsFrame(5, kMsg)), A({kAck}), A(LpsFrame(0, kMsg)), H({kAck}),
                   H(LpsFrame(5, kMsg)), A({kAck})});             // repetition: only the ACK
  Converse(*host, {H(LpsFrame(0, kMsg)), A({kAck}), A(LpsFrame(1, kMsg)), H({kAck}),
                   H(LpsFrame(0, kMsg)), A({kAck}), A(LpsFrame(2, kMsg)), H({kAck})});  // 0 counts again
  Sync(6, 3, 0x03);
  EXPECT_EQ(adapter.HostMessages().size(), 4u);
  EXPECT_EQ(adapter.Counters().repeatsIgnored, 1u + 1u);  // and the one of Sync
}

TEST_F(Lps, AdapterSequenceNumbersRunFromZeroTo255ThenFromOne) {
  for (int i = 0; i < 257; ++i) ASSERT_TRUE(adapter.SendToHost({0x70, 0x01, static_cast<std::uint8_t>(i)}));
  for (int i = 0; i < 257; ++i) {
    const std::uint8_t seq = i == 0 ? 0 : i <= 255 ? static_cast<std::uint8_t>(i) : 1;
    Converse(*host, {A(LpsFrame(seq, {0x70, 0x01, static_cast<std::uint8_t>(i)})), H({kAck})});
    if (HasFatalFailure()) return;
  }
}

TEST_F(Lps, StreamWithGarbageAcksAndTwoFramesInOneWrite) {
  const Bytes a = {0x70, 0x01, 0x0A}, b = {0x71, 0x00};
  // Stray bytes, a stray ACK, a false start (01 with a wrong header), two frames.
  host->Send(Concat({{0x33, 0x06, 0x01, 0x07, 0x02, 0x02, 0x99}, LpsFrame(1, a), {0x55}, LpsFrame(2, b)}));
  Converse(*host, {A({kAck, kAck}), A(LpsFrame(0, a)), H({kAck}), A(LpsFrame(1, b)), H({kAck})});
  Settle(2, b);
  EXPECT_EQ(adapter.HostMessages(), (std::vector<Bytes>{a, b}));
  const auto c = adapter.Counters();
  EXPECT_EQ(c.badHeaders, 1u);
  EXPECT_EQ(c.acksReceived, 1u + 2u);  // the stray one and two for the loop-backs
}

TEST_F(Lps, IncompleteHostFrameIsDiscardedAfterTheReceiveTimeout) {
  adapter.SetReceiveTimeout(30s);
  host->Send({0x01, 0x01, 0x03, 0xFC, 0x70});
  ASSERT_TRUE(adapter.WaitHostBytes(5, 2s));
  adapter.AdvanceClock(31s);
  Sync(2, 0, 0x04);
  EXPECT_EQ(adapter.Counters().rxTimeouts, 1u);
  EXPECT_EQ(adapter.HostMessages().size(), 1u);
}

TEST_F(Lps, ResendOnNakAndOnTimeoutThenGiveUp) {
  adapter.SetAckTimeout(30s);
  adapter.SetTries(3);
  ASSERT_TRUE(adapter.SendToHost(kMsg));
  const Bytes f = LpsFrame(0, kMsg);
  Converse(*host, {A(f), H({kNak}), A(f)});  // NAK: at once again, same number
  adapter.AdvanceClock(31s);
  Converse(*host, {A(f)});                   // no answer: again after the time-out
  adapter.AdvanceClock(31s);                 // third transmission unanswered: given up
  ASSERT_TRUE(adapter.SendToHost({0x70, 0x00}));
  Converse(*host, {A(LpsFrame(1, {0x70, 0x00})), H({kAck})});
  const auto c = adapter.Counters();
  EXPECT_EQ(c.resends, 2u);
  EXPECT_EQ(c.givenUp, 1u);
}

TEST_F(Lps, HostFrameFaults) {
  adapter.FaultNak(1);
  Converse(*host, {H(LpsFrame(1, kMsg)), A({kNak}), H(LpsFrame(1, kMsg)), A({kAck}), A(LpsFrame(0, kMsg)), H({kAck})});
  adapter.FaultNoAnswer(1);
  host->Send(LpsFrame(2, kMsg));
  Converse(*host, {H(LpsFrame(2, kMsg)), A({kAck}), A(LpsFrame(1, kMsg)), H({kAck})});
  Sync(3, 2, 0x05);
  EXPECT_EQ(adapter.HostMessages().size(), 3u);  // each frame once
}

struct AdapterFault {
  const char* name;
  std::function<void(LpsAdapter&)> arm;
  std::vector<Say> script;  // after the host's frame (seq 1) and the adapter's ACK
};

TEST_F(Lps, AdapterFrameFaults) {
  const Bytes f0 = LpsFrame(0, kMsg);
  Bytes badSum = f0;
  badSum.back() = static_cast<std::uint8_t>(badSum.back() + 1);
  Bytes badHeader = f0;
  badHeader[3] ^= 0x01;
  adapter.SetAckTimeout(30s);
  const AdapterFault cases[] = {
      {"lost ACK", [](LpsAdapter& a) { a.FaultLoseAck(); }, {A(f0), H({kAck}), A(f0), H({kAck})}},
      {"repeat with 0", [](LpsAdapter& a) { a.FaultRepeatSeqZero(); }, {A(f0), H({kAck}), A(f0), H({kAck})}},
      {"wrong checksum", [](LpsAdapter& a) { a.FaultWrongChecksum(); }, {A(badSum), H({kNak}), A(f0), H({kAck})}},
      {"wrong header", [](LpsAdapter& a) { a.FaultWrongHeader(); }, {A(badHeader)}},
      {"garbage", [](LpsAdapter& a) { a.FaultGarbage({0x55, 0xAA}); }, {A(Concat({{0x55, 0xAA}, f0})), H({kAck})}},
  };
  std::uint8_t hostSeq = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh adapter sequence for each case, so that every frame is f0.
    adapter.Stop();
    LpsAdapter fresh;
    fresh.SetAckTimeout(30s);
    ASSERT_TRUE(fresh.Start());
    PtyHost h(fresh.SlavePath());
    c.arm(fresh);
    Converse(h, {H(LpsFrame(hostSeq, kMsg)), A({kAck})});
    Converse(h, c.script);
    if (std::string(c.name) == "wrong header") {
      fresh.AdvanceClock(31s);  // unanswered: sent again, right this time
      Converse(h, {A(f0), H({kAck})});
    }
    // The last write of the adapter was one chunk: the frame with its fault.
    const auto record = fresh.Record();
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(fresh.Counters().resends, c.script.size() > 2 || std::string(c.name) == "wrong header" ? 1u : 0u);
    // And the adapter's next frame is the next number, right.
    ASSERT_TRUE(fresh.SendToHost({0x70, 0x00}));
    Converse(h, {A(LpsFrame(std::string(c.name) == "repeat with 0" ? 0 : 1, {0x70, 0x00})), H({kAck})});
    ++hostSeq;
  }
}

TEST_F(Lps, BurstOfTwoFramesAndAnAckInOneWrite) {
  const Bytes a = {0x70, 0x01, 0x01}, b = {0x70, 0x01, 0x02};
  ASSERT_TRUE(adapter.SendBurst({a, b}, sim::AckPlacement::kBefore));
  Converse(*host, {A(Concat({{kAck}, LpsFrame(0, a), LpsFrame(1, b)})), H({kAck, kAck})});
  Sync(1, 2, 0x06);
  const auto record = adapter.Record();
  bool oneChunk = false;
  for (const auto& c : record)
    oneChunk |= c.direction == sim::Direction::kAdapterToHost && c.bytes == Concat({{kAck}, LpsFrame(0, a), LpsFrame(1, b)});
  EXPECT_TRUE(oneChunk);
  EXPECT_EQ(adapter.Counters().resends, 0u);
}

TEST_F(Lps, FrameThatNeverCompletes) {
  ASSERT_TRUE(adapter.SendIncompleteFrame(kMsg, 3));
  Converse(*host, {A({0x01, 0x00, 0x03})});
  ASSERT_TRUE(adapter.SendToHost(kMsg));
  Converse(*host, {A(LpsFrame(0, kMsg)), H({kAck})});  // the number was not used up
}

// The host's turnaround when it sends: the adapter's ACK to its next frame.
// An ACK left unanswered when the record is cleared is not answered by what
// comes after the clear.
TEST_F(Lps, TurnaroundsOfTheSendingHost) {
  adapter.Model().SetLoopback(false);
  const Bytes first = {0x70, 0x01, 0x11}, second = {0x70, 0x01, 0x22};
  Converse(*host, {H(LpsFrame(1, first)), A({kAck}), H(LpsFrame(2, second)), A({kAck})});
  ASSERT_TRUE(adapter.WaitHostBytes(2 * LpsFrame(1, first).size(), 2s));
  auto t = adapter.Turnarounds();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].sent, Bytes{kAck});
  EXPECT_EQ(t[0].turnaroundUs, t[0].answerStartUs - t[0].sentEndUs);
  adapter.ClearRecord();
  Converse(*host, {H(LpsFrame(3, first)), A({kAck})});
  ASSERT_TRUE(adapter.WaitHostBytes(LpsFrame(3, first).size(), 2s));
  EXPECT_TRUE(adapter.Turnarounds().empty());
}

TEST(LpsPacing, HundredBytesAt9600BaudTakeAtLeast90ms) {
  LpsAdapter adapter;
  ASSERT_TRUE(adapter.Start());
  PtyHost host(adapter.SlavePath());
  adapter.SetBaudRate(9600);
  Bytes m = {0x70, 94};
  for (int i = 0; i < 94; ++i) m.push_back(static_cast<std::uint8_t>(i + 0x20));
  ASSERT_TRUE(adapter.SendToHost(m));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(host.Read(100), LpsFrame(0, m));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  host.Send({kAck});
  ASSERT_TRUE(adapter.WaitHostBytes(1, 2s));
  const auto t = adapter.LastTurnaround();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->sent, LpsFrame(0, m));
  EXPECT_EQ(t->turnaroundUs, t->answerStartUs - t->sentEndUs);
}

}  // namespace
