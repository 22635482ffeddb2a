// cSlta's state machines driven directly: Receive and Transmit on a real
// pseudo-terminal, the test holding the adapter's (master) side, the 100 ms
// time-outs on the moved tick clock, and the line watcher's start and stop.
#include <vplat/testing.h>
#include <vplat/win32.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "conn/connection.h"
#include "support/connection_access.h"
#include "trace/tag_walk.h"
#include "trace/trace.h"
#include "serial/serialport.h"
#include "serial/slta.h"
#include "support/debug_capture.h"
#include "support/frames.h"
#include "support/link_probe.h"

namespace {

using Bytes = std::vector<BYTE>;
using testframes::Concat;
using testframes::SltaFrame;

constexpr DWORD kPort = 41;

// cSlta with its hooks callable; Feed hands Receive the bytes of one read.
class Probe : public LinkProbe<cSlta> {
 public:
  using LinkProbe::LinkProbe;
  int Feed(const Bytes& b) { return Receive(b.data(), DWORD(b.size())); }
};

// Tags of live line watchers; a watcher removes its tag before it ends.
int WatcherTags() {
  HANDLE heap = GetThreadTagHeap();
  if (heap == nullptr) return 0;
  int n = 0;
  for (const HeapBlock& b : WalkHeap(heap)) {
    if (!b.used || b.size != PlatHeapBlockSize(88)) continue;
    const TagBytes t = ReadTag(b.address);
    n += std::memcmp(t.data(), "QuenThreadMagic", 16) == 0 &&
         std::strcmp(reinterpret_cast<const char*>(t.data() + 24), "WaitCommEventThread") == 0;
  }
  return n;
}

class SltaMachine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitTraceClock();
    InitHandleTable();
  }
  static void TearDownTestSuite() {
    FreeAllHandles();
    DeleteHandleTable();
  }

  void SetUp() override {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    char name[128];
    ASSERT_EQ(ptsname_r(master, name, sizeof name), 0);
    PlatSetComPort(kPort, name);
    // A second descriptor of the line, only to see how much input waits.
    slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    port = CreateFileW(u"COM41:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    ConfigurePort(port, 115200);
    const int h = AllocHandle(1);
    ASSERT_GE(h, 1);
    handle = h;
    connection = GetHandle(h);
    slta = new Probe(connection, port);
    slta->OnServiceStart();
  }
  void TearDown() override {
    delete slta;
    if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
    FreeHandle(handle);
    PlatSetComPort(kPort, nullptr);
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }

  // Writes the bytes as the adapter and waits until they all wait on the
  // host's side of the line.
  void Arrive(const Bytes& b) {
    ASSERT_EQ(write(master, b.data(), b.size()), ssize_t(b.size()));
    for (int polls = 0; polls < 2000; ++polls) {
      int queued = 0;
      if (ioctl(slave, FIONREAD, &queued) == 0 && size_t(queued) >= b.size()) return;
      usleep(1000);
    }
    FAIL() << "the bytes never arrived";
  }
  // Fills RxQueue until it has no room for one more message of the largest
  // size; returns how many messages it put.
  int FillRxQueue() {
    const Bytes big(MAX_RX_MESSAGE, 0x55);
    int n = 0;
    for (; connection->RxHasRoom(); ++n) ConnAccess::RxQueue(connection).Put(big.data(), MAX_RX_MESSAGE);
    return n;
  }

  // What the host has written: at least `count` bytes (waiting for them to
  // cross the pseudo-terminal) and whatever else is already there.
  Bytes Line(size_t count) {
    Bytes out;
    for (;;) {
      pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, out.size() < count ? 2000 : 1) <= 0) return out;
      BYTE b[512];
      const ssize_t n = read(master, b, sizeof b);
      if (n <= 0) return out;
      out.insert(out.end(), b, b + n);
    }
  }
  void ExpectLine(const Bytes& expected) { EXPECT_EQ(Line(expected.size()), expected); }
  void Queue(const Bytes& m) { ASSERT_EQ(ConnAccess::TxQueue(connection).Put(m.data(), WORD(m.size())), 0u); }
  Bytes Delivered() {
    BYTE b[300];
    const WORD n = ConnAccess::RxQueue(connection).Get(b, sizeof b);
    return Bytes(b, b + n);
  }

  int master = -1;
  int slave = -1;
  HANDLE port = INVALID_HANDLE_VALUE;
  int handle = -1;
  cLdvHandle* connection = nullptr;
  Probe* slta = nullptr;
};

TEST_F(SltaMachine, OnePhaseMessageFramedInPlace) {
  Queue({0x70, 0x02, 0xAA, 0xBB});
  slta->OnTxPending();
  ExpectLine(Bytes{0x01});
  EXPECT_EQ(slta->nTxState, cSlta::SLTA_TX_REQUEST_SENT);
  EXPECT_FALSE(slta->WatchTxPending());
  slta->Feed({0xFE});
  ExpectLine(SltaFrame({0x70, 0x02, 0xAA, 0xBB}));
  EXPECT_EQ(slta->nTxLength, 0);
  EXPECT_EQ(slta->nTxState, cSlta::SLTA_TX_IDLE);
  // L = 0 goes out as a four-byte frame.
  Queue({0x70, 0x00});
  slta->OnTxPending();
  slta->Feed({0xFE});
  ExpectLine((Bytes{0x01, 0x01, 0xFE, 0x70, 0x90}));
}

TEST_F(SltaMachine, TwoPhaseAnnouncementWithNoRoomThenRoom) {
  Queue({0x12, 0x01, 0x33});
  slta->OnTxPending();
  slta->Feed({0xFE});
  ExpectLine((Bytes{0x01, 0x01, 0xFE, 0x12, 0xEE}));
  EXPECT_EQ(slta->nAckState, cSlta::SLTA_ACK_AWAITED);
  EXPECT_EQ(slta->nTxState, cSlta::SLTA_TX_ANNOUNCED);
  // The adapter's answer C1 comes as its own exchange: announce again.
  slta->Feed({0x01});
  ExpectLine(Bytes{0xFE});
  EXPECT_EQ(slta->Feed({0x01, 0xFE, 0xC1, 0x3F}), 0);
  EXPECT_EQ(slta->nAckState, cSlta::SLTA_ACK_AGAIN);
  ExpectLine(Bytes{0x01});
  slta->Feed({0xFE});
  ExpectLine((Bytes{0x01, 0xFE, 0x12, 0xEE}));
  // C0: the full frame follows the next go-ahead.
  slta->Feed({0x01});
  EXPECT_EQ(slta->Feed({0x01, 0xFE, 0xC0, 0x40}), 0);
  EXPECT_EQ(slta->nAckState, cSlta::SLTA_ACK_ROOM);
  ExpectLine((Bytes{0xFE, 0x01}));
  slta->Feed({0xFE});
  ExpectLine(SltaFrame({0x12, 0x01, 0x33}));
  EXPECT_EQ(slta->nAckState, cSlta::SLTA_ACK_NONE);
  EXPECT_EQ(slta->nTxLength, 0);
  EXPECT_EQ(Delivered(), Bytes{});  // C0 and C1 never reach RxQueue
}

TEST_F(SltaMachine, IncomingFramesAcceptedOrDropped) {
  struct Case {
    const char* what;
    Bytes bytes;
    int result;
    Bytes message;
    DWORD dropped;  // counted as dropped
  };
  const std::vector<Case> cases = {
      {"N = 0, checksum 0: no message", {0x00, 0xFF, 0x00}, 0, {}, 1},
      {"N = 0, checksum 1", {0x00, 0xFF, 0x01}, 0, {}, 0},
      {"wrong header", {0x03, 0xFD, 0x70, 0xAA, 0xBB, 0x2B}, 0, {}, 0},
      {"wrong checksum", {0x03, 0xFC, 0x70, 0xAA, 0xBB, 0x2C}, 0, {}, 0},
      {"good, bytes behind it", {0x03, 0xFC, 0x70, 0xAA, 0xBB, 0x2B, 0x55, 0x01}, 1, {0x70, 0x02, 0xAA, 0xBB}, 0},
      {"the adapter's repeated request in front", {0x01, 0x03, 0xFC, 0x70, 0xAA, 0xBB, 0x2B}, 1,
       {0x70, 0x02, 0xAA, 0xBB}, 0},
      {"command-only frame, request in front", {0x01, 0x01, 0xFE, 0x16, 0xEA}, 1, {0x16, 0x00}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    slta->Feed({0x01});
    ExpectLine(Bytes{0xFE});
    const DWORD dropped = ConnAccess::nDropped(connection);
    EXPECT_EQ(slta->Feed(c.bytes), c.result);
    EXPECT_EQ(slta->nRxState, cSlta::SLTA_RX_IDLE);
    EXPECT_EQ(ConnAccess::nDropped(connection), dropped + c.dropped);
    if (c.result == 1) {
      slta->OnDeliver();
      EXPECT_EQ(Delivered(), c.message);
    }
    ExpectLine(Bytes{});  // no answer either way
  }
}

// The adapter's next request right behind its frame, caught by the same
// read, is answered; the frame is still delivered.
TEST_F(SltaMachine, RequestBehindAFrameInTheSameReadIsAnswered) {
  slta->Feed({0x01});
  ExpectLine(Bytes{0xFE});
  EXPECT_EQ(slta->Feed(Concat({SltaFrame({0x70, 0x01, 0x42}), {0x01}})), 1);
  slta->OnDeliver();  // the frame goes first, then the request is answered
  ExpectLine(Bytes{0xFE});
  EXPECT_EQ(slta->nRxState, cSlta::SLTA_RX_HEADER);
  EXPECT_EQ(Delivered(), (Bytes{0x70, 0x01, 0x42}));
  EXPECT_EQ(slta->Feed(SltaFrame({0x16, 0x00})), 1);
  slta->OnDeliver();
  EXPECT_EQ(Delivered(), (Bytes{0x16, 0x00}));
}

TEST_F(SltaMachine, SplitFrameCompletesAcrossReads) {
  const Bytes f = SltaFrame({0x70, 0x03, 1, 2, 3});
  slta->Feed({0x01});
  for (size_t i = 0; i + 1 < f.size(); ++i) EXPECT_EQ(slta->Feed({f[i]}), 0);
  EXPECT_EQ(slta->Feed({f.back()}), 1);
}

TEST_F(SltaMachine, LargestFrameFitsAndTheNextReadIsStillSeen) {
  Bytes m = {0x70, 252};
  for (int i = 0; i < 252; ++i) m.push_back(BYTE(i));
  Bytes f = SltaFrame(m);  // N = 253: 256 bytes, the whole buffer
  ASSERT_EQ(f.size(), 256u);
  slta->Feed({0x01});
  Line(1);
  EXPECT_EQ(slta->Feed(f), 1);
  slta->OnDeliver();
  EXPECT_EQ(Delivered(), m);
  // The adapter's next request, in a read of its own, is answered.
  slta->Feed({0x01});
  ExpectLine(Bytes{0xFE});
  EXPECT_EQ(slta->nRxState, cSlta::SLTA_RX_HEADER);
}

TEST_F(SltaMachine, FrameTooLongForTheBufferIsDroppedByTheTimeout) {
  Bytes m = {0x70, 253};
  m.resize(255, 0x11);
  slta->Feed({0x01});
  Line(1);
  EXPECT_EQ(slta->Feed(SltaFrame(m)), 0);  // 257 bytes: never complete
  EXPECT_EQ(slta->nRxState, cSlta::SLTA_RX_REST);
  PlatAdvanceTickCount(150);
  EXPECT_EQ(slta->Receive(nullptr, 0), 0);
  EXPECT_EQ(slta->nRxState, cSlta::SLTA_RX_IDLE);
}

// The receive time-out of a partial frame measures silence on the line: a
// frame whose bytes keep coming completes however long it takes.
TEST_F(SltaMachine, SlowFrameCompletesWhileItsBytesKeepComing) {
  Bytes m = {0x70, 200};
  for (int i = 0; i < 200; ++i) m.push_back(BYTE(i % 3 == 0 ? 0x01 : 0x03));
  const Bytes f = SltaFrame(m);
  slta->Feed({0x01});
  Line(1);
  int result = 0;
  for (size_t i = 0; i < f.size(); i += 20) {
    result = slta->Feed(Bytes(f.begin() + long(i), f.begin() + long(std::min(i + 20, f.size()))));
    PlatAdvanceTickCount(60);  // 20 bytes per 60 ms: over 600 ms in all
    if (result == 0) {
      EXPECT_FALSE(slta->OnTimeout());
    }
  }
  ASSERT_EQ(result, 1);
  slta->OnDeliver();
  EXPECT_EQ(Delivered(), m);
  ExpectLine(Bytes{});
}

// The receive time-out resets all three machines only after more than 100 ms
// since the adapter's request was answered, also across the counter's wrap.
TEST_F(SltaMachine, ReceiveTimeoutOnTheTickCounterAcrossTheWrap) {
  for (DWORD start : {DWORD(0x10000000), DWORD(0xFFFFFFC0)}) {
    SCOPED_TRACE(start);
    PlatSetTickCount(start);
    Queue({0x70, 0x00});
    slta->OnTxPending();  // request sent
    slta->Feed({0x01});   // the adapter's own request: answered, our request dropped
    ExpectLine((Bytes{0x01, 0xFE}));
    slta->Feed({0x02, 0xFD, 0x70});  // header and command, rest missing
    EXPECT_EQ(slta->nRxState, cSlta::SLTA_RX_REST);
    PlatAdvanceTickCount(70);
    slta->Receive(nullptr, 0);
    EXPECT_EQ(slta->nRxState, cSlta::SLTA_RX_REST);
    PlatAdvanceTickCount(40);  // 110 ms, past the wrap for the second start
    slta->Receive(nullptr, 0);
    EXPECT_EQ(slta->nRxState, cSlta::SLTA_RX_IDLE);
    EXPECT_EQ(slta->nTxState, cSlta::SLTA_TX_IDLE);
    // Idle again: the pending message is requested anew.
    slta->OnTxPending();
    ExpectLine(Bytes{0x01});
    slta->Feed({0xFE});
    ExpectLine((Bytes{0x01, 0xFE, 0x70, 0x90}));
  }
}

// An announcement that got an answer of another command holds back the next
// request for 100 ms after it was sent.
TEST_F(SltaMachine, AnnouncementHoldsBackRequestsFor100ms) {
  PlatSetTickCount(0xFFFFFFD0);
  Queue({0x22, 0x00});
  slta->OnTxPending();
  slta->Feed({0xFE});
  ExpectLine((Bytes{0x01, 0x01, 0xFE, 0x22, 0xDE}));
  slta->Feed({0x01});
  EXPECT_EQ(slta->Feed(SltaFrame({0x70, 0x00})), 1);  // not C0/C1: nAckState stays SLTA_ACK_AWAITED
  EXPECT_EQ(slta->nAckState, cSlta::SLTA_ACK_AWAITED);
  ExpectLine(Bytes{0xFE});
  PlatAdvanceTickCount(70);
  slta->OnTxPending();
  ExpectLine(Bytes{});
  PlatAdvanceTickCount(40);
  slta->OnTxPending();
  EXPECT_EQ(slta->nAckState, cSlta::SLTA_ACK_NONE);
  ExpectLine(Bytes{0x01});
}

// Receive state 0 judges a read by its first byte: 0xFE with a request
// outstanding sends the frame, another byte returns the request to idle.
TEST_F(SltaMachine, IdleReadJudgedByItsFirstByte) {
  Queue({0x70, 0x00});
  slta->OnTxPending();
  ExpectLine(Bytes{0x01});
  slta->Feed({0x55, 0xFE});
  EXPECT_EQ(slta->nTxState, cSlta::SLTA_TX_IDLE);
  ExpectLine(Bytes{});
  slta->Feed({0x55});  // in the idle transmit state: requests again
  ExpectLine(Bytes{0x01});
  slta->Feed({0xFE, 0x55});
  ExpectLine((Bytes{0x01, 0xFE, 0x70, 0x90}));
}

// The adapter's 0x50 is delivered and answered with 01 FE 60 A0; the message
// that was pending then is sent afterwards, announced again from its start.
TEST_F(SltaMachine, ReplyTo50ThenThePendingMessageIsAnnouncedAnew) {
  Queue({0x22, 0x01, 0x44});
  slta->OnTxPending();
  slta->Feed({0xFE});
  Line(5);  // request and announcement
  slta->Feed({0x01});
  EXPECT_EQ(slta->Feed({0x01, 0xFE, 0x50, 0xB0}), 1);
  slta->OnDeliver();
  EXPECT_EQ(Delivered(), (Bytes{0x50, 0x00}));
  EXPECT_EQ(slta->nTxLength, 2);
  PlatAdvanceTickCount(110);  // the announcement's answer is overdue
  slta->OnTxPending();
  ExpectLine((Bytes{0xFE, 0x01}));
  ResetEvent(connection->TxPendingEvent());
  slta->Feed({0xFE});
  ExpectLine((Bytes{0x01, 0xFE, 0x60, 0xA0}));
  EXPECT_EQ(slta->nTxLength, 3);
  EXPECT_EQ(WaitForSingleObject(connection->TxPendingEvent(), 0), WAIT_OBJECT_0);
  slta->OnTxPending();
  slta->Feed({0xFE});
  ExpectLine((Bytes{0x01, 0x01, 0xFE, 0x22, 0xDE}));
  slta->Feed({0x01});
  slta->Feed({0x01, 0xFE, 0xC0, 0x40});
  slta->Feed({0xFE});
  ExpectLine(Concat({{0xFE, 0x01}, SltaFrame({0x22, 0x01, 0x44})}));
  EXPECT_EQ(slta->nTxLength, 0);
}

TEST_F(SltaMachine, SecondReplyRequestDoesNotOverwriteTheSavedMessage) {
  Queue({0x70, 0x01, 0x99});
  slta->OnTxPending();
  Line(1);
  for (int i = 0; i < 2; ++i) {
    slta->Feed({0x01});
    EXPECT_EQ(slta->Feed({0x01, 0xFE, 0x50, 0xB0}), 1);
  }
  ExpectLine((Bytes{0xFE, 0x01, 0xFE, 0x01}));
  slta->Feed({0xFE});
  ExpectLine((Bytes{0x01, 0xFE, 0x60, 0xA0}));
  slta->OnTxPending();
  slta->Feed({0xFE});
  ExpectLine(Concat({{0x01}, SltaFrame({0x70, 0x01, 0x99})}));
}

TEST_F(SltaMachine, RecordThatCannotBeFramedIsDropped) {
  Bytes m = {0x70, 253};
  m.resize(255, 0x11);
  Queue(m);
  Queue({0x70, 0x00});
  slta->OnTxPending();
  EXPECT_EQ(slta->nTxLength, 0);
  ExpectLine(Bytes{});
  slta->OnTxPending();  // the next one is taken
  ExpectLine(Bytes{0x01});
}

// A frame under way reads only the bytes it still lacks; what waits behind
// it (here the adapter's next request) is read at once by the next turn,
// not at the next arrival.
TEST_F(SltaMachine, WhatWaitsBehindAFullReadIsReadAtOnce) {
  Bytes m = {0x70, 252};
  for (int i = 0; i < 252; ++i) m.push_back(BYTE(i));
  slta->Feed({0x01});
  ExpectLine(Bytes{0xFE});
  Arrive(Concat({SltaFrame(m), {0x01}}));
  ASSERT_TRUE(slta->OnRxEvent());
  slta->OnDeliver();
  EXPECT_EQ(Delivered(), m);
  ASSERT_EQ(WaitForSingleObject(slta->hRxEvent, 0), WAIT_OBJECT_0) << "the loop comes back for the rest";
  ResetEvent(slta->hRxEvent);
  EXPECT_FALSE(slta->OnRxEvent());
  ExpectLine(Bytes{0xFE});
  EXPECT_EQ(slta->nRxState, cSlta::SLTA_RX_HEADER);
}

// While RxQueue has no room for one more message of the largest size, the
// adapter's request gets no go-ahead and the host sends nothing; once the
// application has read, the request is answered without a new one.
TEST_F(SltaMachine, RequestHeldWhileRxQueueHasNoRoom) {
  FillRxQueue();
  Queue({0x70, 0x00});
  slta->OnTxPending();
  ExpectLine(Bytes{0x01});
  slta->Feed({0x01});  // the adapter's request crosses ours
  ExpectLine(Bytes{});
  EXPECT_EQ(slta->nTxState, cSlta::SLTA_TX_IDLE);
  EXPECT_FALSE(slta->WatchTxPending()) << "no request of ours while the adapter's waits";
  EXPECT_EQ(slta->WaitLimit(), 10u);
  PlatAdvanceTickCount(500);
  EXPECT_FALSE(slta->OnTimeout());
  slta->Feed({0x55});  // a stray byte does not send our request either
  slta->Feed({0x01});  // the adapter asks again
  ExpectLine(Bytes{});
  BYTE b[300];
  ASSERT_EQ(ConnAccess::RxQueue(connection).Get(b, sizeof b), MAX_RX_MESSAGE);
  EXPECT_FALSE(slta->OnTimeout());
  ExpectLine(Bytes{0xFE});
  EXPECT_EQ(slta->Feed(SltaFrame({0x16, 0x01, 0x42})), 1);
  slta->OnDeliver();
  // Held again; this time the adapter's repeated request comes once there
  // is room: it is answered, and the held one with it (one go-ahead).
  FillRxQueue();
  slta->Feed({0x01});
  ExpectLine(Bytes{});
  ASSERT_EQ(ConnAccess::RxQueue(connection).Get(b, sizeof b), MAX_RX_MESSAGE);
  slta->Feed({0x01});
  ExpectLine(Bytes{0xFE});
  EXPECT_EQ(slta->Feed(SltaFrame({0x16, 0x01, 0x43})), 1);
  slta->OnDeliver();
  EXPECT_FALSE(slta->OnTimeout());
  ExpectLine(Bytes{});
  EXPECT_TRUE(slta->WatchTxPending());
  slta->OnTxPending();
  ExpectLine(Bytes{0x01});
}

// A request right behind a frame is answered only when, with that frame
// delivered, there is still room; an announcement waiting for its answer
// meanwhile gets its full time once the adapter may answer.
TEST_F(SltaMachine, RequestBehindTheFrameThatFillsTheQueueIsHeld) {
  FillRxQueue();
  BYTE b[300];
  ConnAccess::RxQueue(connection).Get(b, sizeof b);
  const Bytes filler(MAX_RX_MESSAGE - 30, 0x66);
  ConnAccess::RxQueue(connection).Put(filler.data(), WORD(filler.size()));
  ASSERT_TRUE(connection->RxHasRoom());
  Queue({0x22, 0x00});
  slta->OnTxPending();
  slta->Feed({0xFE});
  ExpectLine((Bytes{0x01, 0x01, 0xFE, 0x22, 0xDE}));
  slta->Feed({0x01});
  ExpectLine(Bytes{0xFE});
  Bytes m = {0x70, 40};
  m.resize(42, 0x77);
  EXPECT_EQ(slta->Feed(Concat({SltaFrame(m), {0x01}})), 1);
  slta->OnDeliver();
  ASSERT_FALSE(connection->RxHasRoom());
  ExpectLine(Bytes{});
  PlatAdvanceTickCount(300);
  EXPECT_FALSE(slta->OnTimeout());
  EXPECT_EQ(slta->nAckState, cSlta::SLTA_ACK_AWAITED) << "the announcement still awaits its answer";
  ConnAccess::RxQueue(connection).Get(b, sizeof b);
  EXPECT_FALSE(slta->OnTimeout());
  ExpectLine(Bytes{0xFE});
  EXPECT_EQ(slta->Feed({0x01, 0xFE, 0xC0, 0x40}), 0);
  EXPECT_EQ(slta->nAckState, cSlta::SLTA_ACK_ROOM);
  ExpectLine(Bytes{0x01});
  slta->Feed({0xFE});
  ExpectLine(SltaFrame({0x22, 0x00}));
}

TEST_F(SltaMachine, WatcherSignalsArrivalsAndStops) {
  const int before = WatcherTags();
  slta->StartWatcher();
  ASSERT_EQ(write(master, "\x01", 1), 1);
  ASSERT_EQ(WaitForSingleObject(slta->hRxEvent, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WatcherTags(), before + 1);
  slta->StopWatcher();
  EXPECT_EQ(WatcherTags(), before);
  // Stopping again is harmless; so is stopping a watcher whose port was
  // closed under it.
  slta->StopWatcher();
  slta->StartWatcher();
  ResetEvent(slta->hRxEvent);
  ASSERT_EQ(write(master, "\x02", 1), 1);
  ASSERT_EQ(WaitForSingleObject(slta->hRxEvent, 5000), WAIT_OBJECT_0);
  CloseHandle(port);
  port = INVALID_HANDLE_VALUE;
  slta->StopWatcher();
  EXPECT_EQ(WatcherTags(), before);
}

// With bit 0x04, '>' before each write and '<' after each read with bytes.
TEST_F(SltaMachine, ByteTraceOfBothDirections) {
  DebugCapture capture;
  ldv_debugmode_impl(nullptr, TRACE_DEBUGGER | TRACE_SERIAL);
  slta->StartWatcher();
  ASSERT_EQ(write(master, "\x01\x02", 2), 2);
  ASSERT_EQ(WaitForSingleObject(slta->hRxEvent, 5000), WAIT_OBJECT_0);
  BYTE b[8];
  EXPECT_EQ(slta->Read(b, sizeof b), 2);
  EXPECT_EQ(slta->Read(b, sizeof b), 0);  // nothing read: no line
  EXPECT_EQ(slta->Write("\xFE", 1), 1u);
  ExpectLine(Bytes{0xFE});
  ldv_debugmode_impl(nullptr, TRACE_DEBUGGER);
  EXPECT_EQ(slta->Write("\xFE", 1), 1u);  // bit off: no line
  ldv_debugmode_impl(nullptr, 0);
  std::vector<std::string> lines;
  static const std::regex time(R"(\d\d:\d\d:\d\d\.\d\d\d)");
  for (const std::string& t : capture.Texts()) lines.push_back(std::regex_replace(t, time, "T"));
  EXPECT_EQ(lines, (std::vector<std::string>{"VELMOR: < T  0  < 0000  01 02\n", "VELMOR: > T  0  > 0000  FE\n"}));
}

}  // namespace
