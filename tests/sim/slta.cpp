// SltaAdapter against a scripted host on the pseudo-terminal: the exchanges
// of the SLTA/2 link, byte for byte, and each fault's bytes.
#include "sim/slta_adapter.h"

#include <functional>

#include <gtest/gtest.h>

#include "sim/pty_host.h"

namespace {

using namespace simtest;
using namespace std::chrono_literals;
using sim::Bytes;
using sim::SltaAdapter;
using testframes::SltaFrame;

const Bytes kMsg70 = {0x70, 0x02, 0xAA, 0xBB};
const Bytes kFrame70 = {0x03, 0xFC, 0x70, 0xAA, 0xBB, 0x2B};

class Slta : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(adapter.Start());
    host = std::make_unique<PtyHost>(adapter.SlavePath());
    ASSERT_TRUE(host->ok());
  }
  // A loop-back exchange that proves the adapter handled all bytes before it.
  void Sync(std::uint8_t tag) {
    const Bytes m = {0x70, 0x01, tag};
    Converse(*host, {H({0x01}), A({0xFE}), H(SltaFrame(m)), A({0x01}), H({0xFE}), A(SltaFrame(m))});
  }
  SltaAdapter adapter;
  std::unique_ptr<PtyHost> host;
};

TEST_F(Slta, FrameHelperMatchesTheLine) {
  EXPECT_EQ(SltaFrame(kMsg70), kFrame70);
  EXPECT_EQ(SltaFrame({0x60, 0x00}), (Bytes{0x01, 0xFE, 0x60, 0xA0}));
  EXPECT_EQ(SltaFrame({0x12, 0x00}), (Bytes{0x01, 0xFE, 0x12, 0xEE}));
}

TEST_F(Slta, TwoPhaseNeuronIdQueryAndResponse) {
  const sim::NeuronId id = {0x01, 0x02, 0x03, 0xA4, 0xB5, 0xC6};
  adapter.Model().SetNeuronId(id);
  const Bytes request = sim::NiModel::NeuronIdRequest();
  Converse(*host, {
      H({0x01}), A({0xFE}),
      H({0x01, 0xFE, 0x22, 0xDE}),  // announcement of command 0x22
      A({0x01}), H({0xFE}),
      A({0x01, 0xFE, 0xC0, 0x40}),  // room: send it
      H({0x01}), A({0xFE}),
      H(SltaFrame(request)),
      A({0x01}), H({0xFE}),
      A(SltaFrame(sim::NiModel::NeuronIdResponse(id))),
  });
  auto got = adapter.TakeHostMessage(2s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, request);
  // Only the full message reaches the model, not the announcement.
  EXPECT_EQ(adapter.HostMessages().size(), 1u);
  const auto c = adapter.Counters();
  EXPECT_EQ(c.announcements, 1u);
  EXPECT_EQ(c.framesReceived, 2u);
  EXPECT_EQ(c.framesSent, 2u);
}

TEST_F(Slta, OnePhaseMessageComesBackUnchanged) {
  Converse(*host, {H({0x01}), A({0xFE}), H(kFrame70), A({0x01}), H({0xFE}), A(kFrame70)});
  EXPECT_EQ(adapter.TakeHostMessage(2s), kMsg70);
  // The record holds both directions byte for byte, in order.
  EXPECT_EQ(adapter.HostBytes(), Concat({{0x01}, kFrame70, {0xFE}}));
  EXPECT_EQ(adapter.AdapterBytes(), Concat({{0xFE, 0x01}, kFrame70}));
  const auto ladder = sim::FormatLadder(adapter.Record());
  EXPECT_NE(ladder.find("host -> adapter  03 FC 70 AA BB 2B"), std::string::npos) << ladder;
  EXPECT_NE(ladder.find("host <- adapter  FE"), std::string::npos) << ladder;
}

TEST_F(Slta, MessageWithoutPayloadAndSendToHost) {
  // L = 0 outside 0x10..0x2F goes out in one phase as a four-byte frame.
  Converse(*host, {H({0x01}), A({0xFE}), H({0x01, 0xFE, 0x70, 0x90}), A({0x01}), H({0xFE}),
                   A({0x01, 0xFE, 0x70, 0x90})});
  ASSERT_TRUE(adapter.SendToHost({0x16, 0x01, 0x42}));
  Converse(*host, {A({0x01}), H({0xFE}), A({0x02, 0xFD, 0x16, 0x42, 0xA8})});
  EXPECT_FALSE(adapter.SendToHost({0x70}));              // no length byte
  EXPECT_FALSE(adapter.SendToHost({0x70, 0x03, 0x01}));  // shorter than its length byte says
  EXPECT_FALSE(adapter.SendToHost(Bytes(257, 0xFF)));    // L = 255 has no N
}

struct FrameFault {
  const char* name;
  std::function<void(SltaAdapter&)> arm;
  Bytes frame;         // what the host reads after its go-ahead
  std::size_t writes;  // in how many writes the adapter sent it
};

TEST_F(Slta, FaultsOnTheAdaptersFrame) {
  const FrameFault cases[] = {
      {"none", [](SltaAdapter&) {}, kFrame70, 1},
      {"wrong checksum", [](SltaAdapter& a) { a.FaultWrongChecksum(); },
       {0x03, 0xFC, 0x70, 0xAA, 0xBB, 0x2C}, 1},
      {"wrong header", [](SltaAdapter& a) { a.FaultWrongHeader(); },
       {0x03, 0xFD, 0x70, 0xAA, 0xBB, 0x2B}, 1},
      {"bytes after the frame", [](SltaAdapter& a) { a.FaultTrailingBytes(1, {0x55, 0xAA}); },
       Concat({kFrame70, {0x55, 0xAA}}), 1},
      {"split", [](SltaAdapter& a) { a.FaultSplitFrame(1, 500us); }, kFrame70, kFrame70.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arm(adapter);
    Converse(*host, {H({0x01}), A({0xFE}), H(kFrame70), A({0x01}), H({0xFE}), A(c.frame)});
    const auto record = adapter.Record();
    std::size_t writes = 0;
    for (auto it = record.rbegin(); it != record.rend() && it->direction == sim::Direction::kAdapterToHost; ++it)
      ++writes;
    EXPECT_EQ(writes, c.writes);
    adapter.ClearRecord();
  }
  // Each fault was used up by one frame: the next one is right again.
  Sync(0x01);
}

TEST_F(Slta, SilenceIgnoresTheHostsRequest) {
  adapter.FaultSilence(1);
  host->Send({0x01});
  Sync(0x02);
  // The first request got nothing: one go-ahead in all.
  EXPECT_EQ(adapter.AdapterBytes().front(), 0xFE);
  EXPECT_EQ(adapter.Counters().requestsReceived, 2u);
  EXPECT_EQ(adapter.Counters().goAheadsSent, 1u);
}

TEST_F(Slta, NoRoomFirstThenRoom) {
  adapter.FaultNoRoomFirst(1);
  const Bytes m = {0x12, 0x01, 0x33};
  Converse(*host, {
      H({0x01}), A({0xFE}), H({0x01, 0xFE, 0x12, 0xEE}),
      A({0x01}), H({0xFE}), A({0x01, 0xFE, 0xC1, 0x3F}),  // no room
      H({0x01}), A({0xFE}), H({0x01, 0xFE, 0x12, 0xEE}),
      A({0x01}), H({0xFE}), A({0x01, 0xFE, 0xC0, 0x40}),  // room
      H({0x01}), A({0xFE}), H(SltaFrame(m)),
      A({0x01}), H({0xFE}), A(SltaFrame(m)),
  });
  EXPECT_EQ(adapter.HostMessages(), std::vector<Bytes>{m});
}

TEST_F(Slta, AnnouncedMessageWithoutPayloadIsTakenAsTheMessage) {
  // After C0, the host's next command-only frame is the message, not a new
  // announcement.
  Converse(*host, {
      H({0x01}), A({0xFE}), H({0x01, 0xFE, 0x12, 0xEE}),
      A({0x01}), H({0xFE}), A({0x01, 0xFE, 0xC0, 0x40}),
      H({0x01}), A({0xFE}), H({0x01, 0xFE, 0x12, 0xEE}),
      A({0x01}), H({0xFE}), A({0x01, 0xFE, 0x12, 0xEE}),
  });
  EXPECT_EQ(adapter.HostMessages(), (std::vector<Bytes>{{0x12, 0x00}}));
}

TEST_F(Slta, ReplyRequestExpectsThe60Frame) {
  adapter.SendReplyRequest();
  Converse(*host, {A({0x01}), H({0xFE}), A({0x01, 0xFE, 0x50, 0xB0}),
                   H({0x01}), A({0xFE}), H({0x01, 0xFE, 0x60, 0xA0})});
  Sync(0x03);
  EXPECT_EQ(adapter.Counters().replies60, 1u);
  EXPECT_EQ(adapter.HostMessages().size(), 1u);  // the 0x60 reply is not a message for the model
}

TEST_F(Slta, CrossingRequest) {
  adapter.FaultCrossRequest({0x70, 0x01, 0x55});
  Converse(*host, {
      H({0x01}), A({0x01}),                       // the adapter requests in place of the go-ahead
      H({0xFE}), A({0x02, 0xFD, 0x70, 0x55, 0x3B}),
      H({0x01}), A({0xFE}), H(kFrame70),          // the host asks again and is served
      A({0x01}), H({0xFE}), A(kFrame70),
  });
}

TEST_F(Slta, RequestIsRepeatedWithoutGoAheadThenGivenUp) {
  adapter.SetRequestRetry(30s);
  adapter.SetRequestTries(2);
  ASSERT_TRUE(adapter.SendToHost({0x70, 0x01, 0x01}));
  Converse(*host, {A({0x01})});
  adapter.AdvanceClock(31s);
  Converse(*host, {A({0x01})});
  adapter.AdvanceClock(31s);  // second try unanswered: the message is dropped
  ASSERT_TRUE(adapter.SendToHost({0x70, 0x01, 0x02}));
  Converse(*host, {A({0x01}), H({0xFE}), A(SltaFrame({0x70, 0x01, 0x02}))});
  const auto c = adapter.Counters();
  EXPECT_EQ(c.requestRetries, 1u);
  EXPECT_EQ(c.messagesDropped, 1u);
  EXPECT_EQ(c.requestsSent, 3u);
}

TEST_F(Slta, HostRequestWhileAdaptersRequestWaitsIsNotAnswered) {
  adapter.SetRequestRetry(30s);
  ASSERT_TRUE(adapter.SendToHost(kMsg70));
  Converse(*host, {A({0x01}), H({0x01}), H({0xFE}), A(kFrame70)});
  Sync(0x04);
  EXPECT_EQ(adapter.AdapterBytes(), Concat({{0x01}, kFrame70, {0xFE, 0x01}, SltaFrame({0x70, 0x01, 0x04})}));
}

TEST_F(Slta, BadHostFramesAreDroppedWithoutAnswer) {
  adapter.SetReceiveTimeout(30s);
  Converse(*host, {H({0x01}), A({0xFE}), H({0x03, 0xFC, 0x70, 0xAA, 0xBB, 0x2C})});  // checksum
  Converse(*host, {H({0x01}), A({0xFE}), H({0x03, 0xFD})});                          // header
  Converse(*host, {H({0x01}), A({0xFE}), H({0x00, 0xFF, 0x00})});                    // N = 0
  Converse(*host, {H({0x01}), A({0xFE}), H({0x03, 0xFC, 0x70})});                    // never completes
  adapter.AdvanceClock(31s);
  Sync(0x05);
  const auto c = adapter.Counters();
  EXPECT_EQ(c.badChecksums, 1u);
  EXPECT_EQ(c.badHeaders, 2u);
  EXPECT_EQ(c.rxTimeouts, 1u);
  EXPECT_EQ(adapter.HostMessages(), (std::vector<Bytes>{{0x70, 0x01, 0x05}}));
}

TEST_F(Slta, SeveralUnitsInOneRead) {
  // A frame and the host's next request in one write: the request is served
  // before the adapter sends its answer to the first frame.
  const Bytes second = {0x70, 0x01, 0x07};
  Converse(*host, {
      H({0x01}), A({0xFE}), H(Concat({SltaFrame({0x70, 0x00}), {0x01}})),
      A({0xFE}), H(SltaFrame(second)),
      A({0x01}), H({0xFE}), A(SltaFrame({0x70, 0x00})),
      A({0x01}), H({0xFE}), A(SltaFrame(second)),
  });
}

TEST_F(Slta, TurnaroundsOfTheHost) {
  Converse(*host, {H({0x01}), A({0xFE}), H(kFrame70), A({0x01}), H({0xFE}), A(kFrame70)});
  const auto t = adapter.Turnarounds();
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t[0].sent, Bytes{0xFE});  // the go-ahead, answered by the frame
  EXPECT_EQ(t[1].sent, Bytes{0x01});  // the adapter's request, answered by 0xFE
  for (const auto& x : t) {
    EXPECT_GE(x.answerStartUs, x.sentEndUs);
    EXPECT_EQ(x.turnaroundUs, x.answerStartUs - x.sentEndUs);
  }
}

TEST(SltaPacing, HundredBytesAt9600BaudTakeAtLeast90ms) {
  SltaAdapter adapter;
  ASSERT_TRUE(adapter.Start());
  PtyHost host(adapter.SlavePath());
  adapter.SetBaudRate(9600);
  const Bytes m = [] {
    Bytes b = {0x70, 96};
    for (int i = 0; i < 96; ++i) b.push_back(static_cast<std::uint8_t>(0x20 + i));
    return b;
  }();
  ASSERT_TRUE(adapter.SendToHost(m));
  Converse(host, {A({0x01}), H({0xFE})});
  const Bytes frame = host.Read(100);
  ASSERT_EQ(frame, SltaFrame(m));
  const auto record = adapter.Record();
  // The frame went out one byte per write; first to last byte spans 99 bytes.
  std::vector<std::uint64_t> stamps;
  for (const auto& c : record)
    if (c.direction == sim::Direction::kAdapterToHost) stamps.push_back(c.timeUs);
  ASSERT_EQ(stamps.size(), 101u);  // request and 100 frame bytes
  EXPECT_GE(stamps.back() - stamps[1], 90000u);
}

TEST(SltaLife, StopEndsAPacedWriteAndClosesTheLine) {
  SltaAdapter adapter;
  ASSERT_TRUE(adapter.Start());
  PtyHost host(adapter.SlavePath());
  adapter.SetBaudRate(300);  // 33 ms per byte: the frame would take seconds
  Bytes m = {0x70, 200};
  m.resize(202, 0x11);
  ASSERT_TRUE(adapter.SendToHost(m));
  Converse(host, {A({0x01}), H({0xFE})});
  ASSERT_TRUE(adapter.WaitAdapterBytes(2, 2s));
  adapter.Stop();
  EXPECT_FALSE(adapter.Running());
  EXPECT_LT(adapter.AdapterBytes().size(), 50u);
  adapter.Stop();  // again: nothing happens
}

}  // namespace
