// cLps driven step by step on the message thread's behalf: the test calls
// Receive, Transmit and the run-loop hooks itself, with the tick count set by
// the clock hooks, and reads what the host wrote from the master side of a
// real pseudo-terminal opened as COMn:.
#include "serial/lps.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <vplat/testing.h>
#include <vplat/vtext.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ostream>

#include "conn/connection.h"
#include "support/connection_access.h"
#include "trace/trace.h"
#include "serial/serialport.h"
#include "support/debug_capture.h"
#include "support/frames.h"
#include "support/link_probe.h"

namespace {

using Bytes = std::vector<BYTE>;
using testframes::Concat;
using testframes::LpsFrame;

constexpr BYTE kAck = 0x06, kNak = 0x15;
constexpr DWORD kPort = 41;
constexpr DWORD kBase = 5000000;
// Written straight to the line after a step, so that reading up to it yields
// exactly what the step wrote.
const Bytes kMarker = {0xA5, 0x5A, 0xC3, 0x3C};

std::string Hex(const Bytes& b) {
  std::string s;
  char t[4];
  for (BYTE x : b) {
    std::snprintf(t, sizeof t, s.empty() ? "%02X" : " %02X", x);
    s += t;
  }
  return s;
}

class LpsWire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitTraceClock();
    InitHandleTable();
    handle_ = AllocHandle(1);
  }
  static void TearDownTestSuite() {
    FreeAllHandles();
    DeleteHandleTable();
  }

  void SetUp() override {
    c_ = GetHandle(handle_);
    ASSERT_NE(c_, nullptr);
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    char name[128];
    ASSERT_EQ(ptsname_r(master_, name, sizeof name), 0);
    PlatSetComPort(kPort, name);
    // A second descriptor of the line, only to see how much input waits.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave_, 0);
    WCHAR com[16];
    vtFormat(com, 16, u"COM%u:", unsigned(kPort));
    port_ = CreateFileW(com, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port_, INVALID_HANDLE_VALUE);
    ConfigurePort(port_, 115200);
    ConnAccess::RxQueue(c_).Clear();
    ConnAccess::TxQueue(c_).Clear();
    ResetEvent(c_->TxPendingEvent());
    PlatSetTickCount(kBase);
    lps_ = std::make_unique<LinkProbe<cLps>>(c_, port_);
    lps_->OnServiceStart();
  }
  void TearDown() override {
    lps_.reset();
    TraceFlags.store(0);
    if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
    port_ = INVALID_HANDLE_VALUE;
    PlatSetComPort(kPort, nullptr);
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }

  // Writes the bytes as the adapter and waits until they all wait on the
  // host's side of the line.
  void Arrive(const Bytes& b) {
    ASSERT_EQ(write(master_, b.data(), b.size()), ssize_t(b.size()));
    for (int polls = 0; polls < 2000; ++polls) {
      int queued = 0;
      if (ioctl(slave_, FIONREAD, &queued) == 0 && std::size_t(queued) >= b.size()) return;
      usleep(1000);
    }
    FAIL() << "the bytes never arrived";
  }
  // Fills RxQueue until it has no room for one more message of the largest
  // size.
  void FillRxQueue() {
    const Bytes big(MAX_RX_MESSAGE, 0x55);
    while (c_->RxHasRoom()) ASSERT_EQ(ConnAccess::RxQueue(c_).Put(big.data(), MAX_RX_MESSAGE), 0u);
  }

  // Everything the host wrote since the last call.
  Bytes Line() {
    DWORD written = 0;
    WriteFile(port_, kMarker.data(), DWORD(kMarker.size()), &written, nullptr);
    Bytes out;
    for (int polls = 0; polls < 300; ++polls) {
      if (out.size() >= kMarker.size() && std::equal(kMarker.begin(), kMarker.end(), out.end() - 4)) {
        out.resize(out.size() - kMarker.size());
        return out;
      }
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      BYTE buf[512];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n > 0) out.insert(out.end(), buf, buf + n);
    }
    ADD_FAILURE() << "marker never came back";
    return out;
  }
  // As the run loop does with the bytes of one read.
  void Feed(const Bytes& b) {
    if (lps_->Receive(b.data(), DWORD(b.size())) == 1) lps_->DeliverFront();
  }
  void Poll() {  // a wait time-out of the run loop
    if (lps_->OnTimeout()) lps_->OnDeliver();
  }
  std::vector<Bytes> Delivered() {
    std::vector<Bytes> out;
    BYTE buf[300];
    while (WORD n = ConnAccess::RxQueue(c_).Get(buf, sizeof buf)) out.emplace_back(buf, buf + n);
    return out;
  }
  void Queue(const Bytes& m) { ASSERT_EQ(ConnAccess::TxQueue(c_).Put(m.data(), WORD(m.size())), 0u); }

  static inline int handle_ = -1;
  cLdvHandle* c_ = nullptr;
  HANDLE port_ = INVALID_HANDLE_VALUE;
  int master_ = -1;
  int slave_ = -1;
  std::unique_ptr<LinkProbe<cLps>> lps_;
};

const Bytes kMsg = {0x70, 0x02, 0xAA, 0xBB};

// ---- outgoing ----------------------------------------------------------------

TEST_F(LpsWire, MessageIsFramedInPlaceAndSentAtOnce) {
  Queue({0x60, 0x00});
  ASSERT_TRUE(lps_->TakeMessage());
  EXPECT_EQ(Hex(Line()), "01 00 01 FE 60 A0");
  EXPECT_EQ(lps_->nTxState, cLps::LPS_TX_AWAIT_ANSWER);
  EXPECT_FALSE(lps_->WatchTxPending());
  EXPECT_EQ(lps_->WaitLimit(), 10u);
  Feed({kAck});
  EXPECT_EQ(lps_->nTxState, cLps::LPS_TX_IDLE);
  EXPECT_EQ(lps_->nTxLength, 0);
  EXPECT_EQ(lps_->nRxCount, 0u);  // the ACK was taken off the buffer
  EXPECT_EQ(lps_->WaitLimit(), 100u);

  Queue(kMsg);
  ASSERT_TRUE(lps_->TakeMessage());
  EXPECT_EQ(Hex(Line()), Hex(LpsFrame(1, kMsg)));
  EXPECT_FALSE(lps_->TakeMessage()) << "TxQueue is empty";
}

TEST_F(LpsWire, SequenceNumbersRunZeroThenOneTo255ThenOne) {
  const Bytes m = {0x11, 0x01, 0x42};
  std::vector<BYTE> seen;
  for (int i = 0; i < 257; ++i) {
    Queue(m);
    ASSERT_TRUE(lps_->TakeMessage());
    const Bytes line = Line();
    ASSERT_EQ(line.size(), 7u);
    ASSERT_EQ(Hex(line), Hex(LpsFrame(line[1], m)));
    seen.push_back(line[1]);
    Feed({kAck});
  }
  EXPECT_EQ(seen[0], 0);
  EXPECT_EQ(seen[1], 1);
  EXPECT_EQ(seen[255], 255);
  EXPECT_EQ(seen[256], 1);
}

TEST_F(LpsWire, RecordsThatCannotBeFramedAreDropped) {
  Queue({0x70, 0xFF, 0x01});  // length byte 255: N would be 0
  Queue({0x70, 0x05, 0x01});  // fewer bytes than the length byte promises
  Queue(kMsg);
  EXPECT_FALSE(lps_->TakeMessage());
  EXPECT_FALSE(lps_->TakeMessage());
  ASSERT_TRUE(lps_->TakeMessage());
  EXPECT_EQ(Hex(Line()), Hex(LpsFrame(0, kMsg)));
}

// The tick count runs on in real time between two steps of a test. The checks
// below take the object's own stamps as their reference, and a check on the
// "not yet" side of a limit counts only when the clock still shows the tick
// that the test set (StillAt), so that a slow machine cannot fail it.
bool StillAt(DWORD tick) { return GetTickCount() == tick; }

TEST_F(LpsWire, NakResendsNoSoonerThan10msAndGivesUpAtTheHundredth) {
  const DWORD dropped = ConnAccess::nDropped(c_);
  Queue(kMsg);
  lps_->TakeMessage();
  const std::string frame = Hex(LpsFrame(0, kMsg));
  ASSERT_EQ(Hex(Line()), frame);
  int sends = 1;
  for (int nak = 1; nak <= 100; ++nak) {
    // The NAK comes 1 ms after the frame went out, however long the test's
    // own steps took in real time: the ACK time-out must not run meanwhile.
    PlatSetTickCount(lps_->dwTxTime + 1);
    const DWORD before = GetTickCount();
    Feed({kNak});
    const DWORD after = GetTickCount();
    // A Feed that took the whole resend delay may have resent already.
    if (after - before < 10) {
      EXPECT_EQ(lps_->nTxState, cLps::LPS_TX_IDLE);
    }
    if (nak == 100) break;
    const DWORD due = lps_->dwResendTime;
    EXPECT_GE(due - before, 10u);
    EXPECT_LE(due - before, after - before + 10);
    PlatSetTickCount(due - 1);
    const bool notDue = lps_->ResendNotDue();
    if (StillAt(due - 1)) {
      EXPECT_TRUE(notDue);
    }
    lps_->OnTxPending();  // the event fires early: it is reset, nothing is sent
    // (On a slow machine the clock may have reached the resend by now, and the
    // frame gone out: the clock is then never set back behind that stamp.)
    if (LONG(GetTickCount() - due) < 0) PlatSetTickCount(due);
    EXPECT_FALSE(lps_->ResendNotDue());
    Poll();
    ASSERT_EQ(Hex(Line()), frame) << "resend after NAK " << nak;
    ++sends;
  }
  EXPECT_EQ(sends, 100);
  EXPECT_EQ(lps_->nTxLength, 0);  // given up, counted
  EXPECT_EQ(ConnAccess::nDropped(c_), dropped + 1);
  EXPECT_EQ(WaitForSingleObject(c_->TxPendingEvent(), 0), WAIT_OBJECT_0);
  PlatAdvanceTickCount(500);
  Poll();
  EXPECT_EQ(Hex(Line()), "");
}

struct TimeoutCase {
  const char* name;
  DWORD start;
};
// Printed by its name, so that test names stay the same from build to build.
inline void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class LpsTimeouts : public LpsWire, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(LpsTimeouts, UnansweredFrameIsSentFiveTimesThenDropped) {
  DebugCapture capture;
  TraceFlags.store(TRACE_DEBUGGER);
  PlatSetTickCount(GetParam().start);
  Queue(kMsg);
  Queue({0x60, 0x00});
  lps_->TakeMessage();
  const std::string frame = Hex(LpsFrame(0, kMsg));
  ASSERT_EQ(Hex(Line()), frame);
  for (int send = 1; send <= 5; ++send) {
    const DWORD sent = lps_->dwTxTime;
    PlatSetTickCount(sent + 100);
    Poll();
    if (StillAt(sent + 100)) {
      EXPECT_EQ(lps_->nTxState, cLps::LPS_TX_AWAIT_ANSWER) << "time-out at 100 ms, send " << send;
    }
    PlatSetTickCount(sent + 101);
    Poll();
    EXPECT_EQ(lps_->nTxState, cLps::LPS_TX_IDLE);
    EXPECT_EQ(lps_->nTimeoutsLeft, 5 - send);
    if (send == 5) break;
    PlatSetTickCount(lps_->dwResendTime);
    Poll();
    ASSERT_EQ(Hex(Line()), frame) << "send " << send + 1;
    EXPECT_GT(lps_->dwTxTime - sent, 110u);
  }
  EXPECT_EQ(lps_->nTxLength, 0);
  TraceFlags.store(0);
  // The message given up is traced with kind 'd', code 2, as it was queued.
  int drops = 0;
  for (const auto& t : capture.Texts())
    if (t.rfind("VELMOR: d ", 0) == 0) {
      ++drops;
      EXPECT_NE(t.find("  2  > 0000  70 02 AA BB\n"), std::string::npos) << t;
    }
  EXPECT_EQ(drops, 1);
  // The next message goes out at the next turn, with the next number.
  lps_->OnTxPending();
  EXPECT_EQ(Hex(Line()), Hex(LpsFrame(1, {0x60, 0x00})));
}

INSTANTIATE_TEST_SUITE_P(Clock, LpsTimeouts,
                         ::testing::Values(TimeoutCase{"Plain", kBase},
                                           TimeoutCase{"AcrossTheWrap", 0xFFFFFF00u}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LpsWire, ResendDelayIsASignedDifferenceAcrossTheWrap) {
  PlatSetTickCount(0xFFFFFFFAu);
  Queue(kMsg);
  lps_->TakeMessage();
  Line();
  Feed({kNak});
  const DWORD due = lps_->dwResendTime;
  EXPECT_LT(due, 0x100u) << "the resend time wrapped";
  PlatSetTickCount(due - 1);
  const bool notDue = lps_->ResendNotDue();
  if (StillAt(due - 1)) {
    EXPECT_TRUE(notDue);
  }
  PlatSetTickCount(due);
  EXPECT_FALSE(lps_->ResendNotDue());
  Poll();
  EXPECT_EQ(Hex(Line()), Hex(LpsFrame(0, kMsg)));
}

TEST_F(LpsWire, AckWhileWaitingForTheResendSendsAtOnce) {
  Queue(kMsg);
  lps_->TakeMessage();
  Line();
  Feed({kNak});
  Feed({kAck});  // a stray ACK: the pending frame goes out before its delay
  EXPECT_EQ(Hex(Line()), Hex(LpsFrame(0, kMsg)));
  EXPECT_EQ(lps_->nTxState, cLps::LPS_TX_AWAIT_ANSWER);
}

// The acknowledgement time-out counts from the moment the frame's last byte
// has left at the line's rate (10 bits a byte): the longest frame, 260 bytes,
// takes 135 ms at 19200 baud and is sent once when its ACK comes 100 ms
// after that; 1 ms later it would have been sent again.
TEST_F(LpsWire, AcknowledgementTimeoutCountsFromTheLastByteOnTheLine) {
  Bytes longest = {0x70, 254};
  for (int i = 0; i < 254; ++i) longest.push_back(BYTE(i));
  const struct {
    DWORD baud;
    const Bytes& message;
    DWORD lineMs;  // 10 bits per byte of the frame, in whole ms
  } cases[] = {
      {19200, longest, 135},
      {19200, kMsg, 4},
      {38400, longest, 67},
      {115200, longest, 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.baud << " baud, " << c.message.size() << " bytes");
    ASSERT_TRUE(ConfigurePort(port_, c.baud));
    lps_->OnServiceStart();
    const std::string frame = Hex(LpsFrame(0, c.message));
    Queue(c.message);
    ASSERT_TRUE(lps_->TakeMessage());
    ASSERT_EQ(Hex(Line()), frame);
    const DWORD deadline = lps_->dwTxTime + c.lineMs + 100;
    PlatSetTickCount(deadline);
    Poll();
    if (StillAt(deadline)) {
      EXPECT_EQ(lps_->nTxState, cLps::LPS_TX_AWAIT_ANSWER) << "timed out before 100 ms after the last byte";
      Feed({kAck});
      EXPECT_EQ(lps_->nTxLength, 0);
      EXPECT_EQ(Hex(Line()), "") << "the frame went out more than once";
    }

    lps_->OnServiceStart();
    Line();
    Queue(c.message);
    ASSERT_TRUE(lps_->TakeMessage());
    ASSERT_EQ(Hex(Line()), frame);
    PlatSetTickCount(lps_->dwTxTime + c.lineMs + 101);
    Poll();
    EXPECT_EQ(lps_->nTxState, cLps::LPS_TX_IDLE) << "no time-out 101 ms after the last byte";
    EXPECT_EQ(lps_->nTimeoutsLeft, 4);
    PlatSetTickCount(lps_->dwResendTime);
    Poll();
    EXPECT_EQ(Hex(Line()), frame) << "the resend";
    Feed({kAck});
    EXPECT_EQ(lps_->nTxLength, 0);
  }
}

TEST_F(LpsWire, AcknowledgementTimeoutWaitsWhileAFrameComesIn) {
  Queue(kMsg);
  lps_->TakeMessage();
  Line();
  PlatSetTickCount(lps_->dwTxTime + 50);
  Feed({0x01, 0x00});  // a frame starts
  PlatSetTickCount(lps_->dwTxTime + 120);
  Poll();
  EXPECT_EQ(lps_->nTxState, cLps::LPS_TX_AWAIT_ANSWER) << "the transmit side does not move while a frame comes in";
  PlatSetTickCount(lps_->dwRxTime + 101);
  Poll();  // the partial frame times out; the parse ends
  EXPECT_EQ(lps_->nRxState, cLps::LPS_RX_SEARCH);
  EXPECT_EQ(lps_->nRxCount, 0u);
  Poll();
  EXPECT_EQ(lps_->nTxState, cLps::LPS_TX_IDLE);  // now the acknowledgement time-out is seen
  EXPECT_EQ(lps_->nTimeoutsLeft, 4);
}

// ---- incoming ----------------------------------------------------------------

struct RxCase {
  const char* name;
  std::vector<Bytes> reads;  // one Receive per element
  std::string hostWrites;
  std::vector<Bytes> delivered;
};
// Printed by its name, so that test names stay the same from build to build.
inline void PrintTo(const RxCase& c, std::ostream* os) { *os << c.name; }

class LpsIncoming : public LpsWire, public ::testing::WithParamInterface<RxCase> {};

const Bytes kA = {0x70, 0x02, 0x11, 0x22};
const Bytes kB = {0x71, 0x01, 0x33};

TEST_P(LpsIncoming, FramesAcknowledgedAndDelivered) {
  for (const auto& r : GetParam().reads) Feed(r);
  EXPECT_EQ(Hex(Line()), GetParam().hostWrites);
  EXPECT_EQ(Delivered(), GetParam().delivered);
  EXPECT_EQ(lps_->nRxState, cLps::LPS_RX_SEARCH);
}

Bytes BadSum(Bytes f) {
  f.back() = BYTE(f.back() ^ 0x01);
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LpsIncoming,
    ::testing::Values(
        RxCase{"OneFrame", {LpsFrame(0, kA)}, "06", {kA}},
        RxCase{"OneFrameByteByByte",
               [] {
                 std::vector<Bytes> r;
                 for (BYTE b : LpsFrame(4, kA)) r.push_back({b});
                 return r;
               }(),
               "06",
               {kA}},
        RxCase{"WrongChecksumIsNaked", {BadSum(LpsFrame(1, kA))}, "15", {}},
        RxCase{"EmptyFrameAcknowledgedNotDelivered", {{0x01, 0x07, 0x00, 0xFF, 0x00}, LpsFrame(8, kB)}, "06 06", {kB}},
        RxCase{"EmptyFrameWithWrongChecksum", {{0x01, 0x07, 0x00, 0xFF, 0x05}}, "15", {}},
        RxCase{"AnnouncementAnswersNotDelivered",
               {LpsFrame(1, {0xC0, 0x00}), LpsFrame(2, {0xC1, 0x01, 0x05}), LpsFrame(3, kB)},
               "06 06 06",
               {kB}},
        RxCase{"Command50DeliveredWithoutReply", {LpsFrame(1, {0x50, 0x00})}, "06", {{0x50, 0x00}}},
        RxCase{"RepetitionDeliveredOnce", {LpsFrame(9, kA), LpsFrame(9, kA), LpsFrame(10, kB)}, "06 06 06", {kA, kB}},
        RxCase{"RepeatedSequenceZeroDeliveredTwice", {LpsFrame(0, kA), LpsFrame(0, kA)}, "06 06", {kA, kA}},
        RxCase{"TwoFramesInOneRead", {Concat({LpsFrame(1, kA), LpsFrame(2, kB)})}, "06 06", {kA, kB}},
        RxCase{"GarbageBetweenFrames",
               {Concat({{0x55, 0xAA}, LpsFrame(1, kA), {0x33, 0x00, 0xFE}, LpsFrame(2, kB), {0x99}})},
               "06 06",
               {kA, kB}},
        RxCase{"FalseStartIsSkipped", {Concat({{0x01, 0x02, 0x03, 0x04}, LpsFrame(1, kA)})}, "06", {kA}},
        RxCase{"BadFrameThenGoodOneInOneRead", {Concat({BadSum(LpsFrame(1, kA)), LpsFrame(2, kB)})}, "15 06", {kB}},
        RxCase{"LongestFrame",
               {[] {
                 Bytes m = {0x70, 254};
                 for (int i = 0; i < 254; ++i) m.push_back(BYTE(i));
                 return LpsFrame(1, m);
               }()},
               "06",
               {[] {
                 Bytes m = {0x70, 254};
                 for (int i = 0; i < 254; ++i) m.push_back(BYTE(i));
                 return m;
               }()}}),
    [](const auto& info) { return std::string(info.param.name); });

// A run of acknowledgement bytes and the frame behind it are taken in one
// pass: the frame is answered at once, not one wait per stray byte later.
TEST_F(LpsWire, FrameBehindAcknowledgementsIsTakenInTheSamePass) {
  Queue(kMsg);
  lps_->TakeMessage();
  Line();
  const Bytes in = Concat({Bytes(50, kAck), {kNak, kAck}, LpsFrame(0, kA), {kAck}});
  Feed(in);
  EXPECT_EQ(lps_->nTxLength, 0);  // the first ACK answered the frame
  EXPECT_EQ(Hex(Line()), "06");   // stray ACKs and NAK are only removed
  EXPECT_EQ(Delivered(), std::vector<Bytes>{kA});
  EXPECT_EQ(lps_->nRxCount, 0u);
}

// Once a message is done, acknowledged or given up, the loop takes the next
// one at its next turn, even when hEvTxPending was reset while the message
// waited for its resend (a stray byte sent it before the delay was over).
TEST_F(LpsWire, NextMessageIsTakenAfterAResendThatCameEarly) {
  Queue(kMsg);
  Queue(kB);
  lps_->TakeMessage();
  Line();
  Feed({kNak});
  lps_->OnTxPending();  // not due yet: the event is reset
  ASSERT_EQ(WaitForSingleObject(c_->TxPendingEvent(), 0), WAIT_TIMEOUT);
  Feed({0x06});  // stray: the frame goes out at once
  ASSERT_EQ(Hex(Line()), Hex(LpsFrame(0, kMsg)));
  Feed({kAck});
  EXPECT_EQ(lps_->nTxLength, 0);
  ASSERT_EQ(WaitForSingleObject(c_->TxPendingEvent(), 0), WAIT_OBJECT_0);
  lps_->OnTxPending();
  EXPECT_EQ(Hex(Line()), Hex(LpsFrame(1, kB)));
}

TEST_F(LpsWire, IncompleteFrameIsDiscardedWithEverythingBehindIt) {
  Feed({0x01, 0x03, 0x05});
  PlatSetTickCount(lps_->dwRxTime + 100);
  Poll();
  if (StillAt(lps_->dwRxTime + 100)) {
    EXPECT_EQ(lps_->nRxState, cLps::LPS_RX_HEADER);
  }
  PlatSetTickCount(lps_->dwRxTime + 101);
  Poll();
  EXPECT_EQ(lps_->nRxState, cLps::LPS_RX_SEARCH);
  EXPECT_EQ(lps_->nRxCount, 0u);
  // A frame whose length never arrives in full: N = 200, 20 bytes, then more.
  Bytes part = LpsFrame(4, [] {
    Bytes m = {0x70, 199};
    m.resize(201, 0x42);
    return m;
  }());
  part.resize(20);
  Feed(part);
  PlatAdvanceTickCount(50);
  Feed(LpsFrame(5, kB));  // swallowed into the long frame's body
  PlatSetTickCount(lps_->dwRxTime + 101);
  Poll();
  EXPECT_EQ(lps_->nRxCount, 0u);
  Feed(LpsFrame(6, kB));
  EXPECT_EQ(Hex(Line()), "06");
  EXPECT_EQ(Delivered(), std::vector<Bytes>{kB});
}

// The partial-frame time-out measures silence, not the frame's age: a long
// frame on a slow line completes, and its payload is never parsed as frames.
TEST_F(LpsWire, SlowFrameCompletesWhileItsBytesKeepComing) {
  Bytes m = {0x70, 200};
  for (int i = 0; i < 200; ++i) m.push_back(BYTE(i == 50 ? 0x01 : 0x06));  // start and ACK bytes inside
  const Bytes f = LpsFrame(1, m);
  for (std::size_t i = 0; i < f.size(); i += 20) {
    Feed(Bytes(f.begin() + std::ptrdiff_t(i), f.begin() + std::ptrdiff_t(std::min(i + 20, f.size()))));
    PlatAdvanceTickCount(60);  // 20 bytes per 60 ms: over 600 ms in all
    Poll();
  }
  EXPECT_EQ(Hex(Line()), "06");
  EXPECT_EQ(Delivered(), std::vector<Bytes>{m});
}

// One arrival takes everything waiting on the port: a frame behind 3,000
// stale bytes, longer than any single read of the past, is answered at once.
TEST_F(LpsWire, OneArrivalReadsEverythingWaiting) {
  Bytes m = {0x70, 254};
  for (int i = 0; i < 254; ++i) m.push_back(BYTE(0x20 + i % 64));
  Arrive(Concat({Bytes(3000, 0x55), LpsFrame(1, m)}));
  ASSERT_TRUE(lps_->OnRxEvent());
  lps_->OnDeliver();
  EXPECT_EQ(Hex(Line()), "06");
  EXPECT_EQ(Delivered(), std::vector<Bytes>{m});
  EXPECT_EQ(WaitForSingleObject(lps_->hRxEvent, 0), WAIT_TIMEOUT) << "nothing was left behind";
}

// While RxQueue has no room for one more message of the largest size, frames
// that carry a message are not acknowledged (the adapter sends them again),
// and neither is anything received behind them; frames that carry none are.
// Nothing acknowledged is dropped.
TEST_F(LpsWire, HeldOffWhileRxQueueHasNoRoom) {
  const DWORD dropped = ConnAccess::nDropped(c_);
  FillRxQueue();
  const Bytes kC = {0x72, 0x00};
  Bytes third = LpsFrame(3, kC);
  Feed(Concat({LpsFrame(1, kA), {kAck}, LpsFrame(5, {0xC0, 0x00}), LpsFrame(2, kB), Bytes(third.begin(), third.begin() + 3)}));
  EXPECT_EQ(Hex(Line()), "06");  // only the 0xC0 frame
  BYTE buf[300];
  ASSERT_EQ(ConnAccess::RxQueue(c_).Get(buf, sizeof buf), MAX_RX_MESSAGE);  // the application reads one
  ASSERT_TRUE(c_->RxHasRoom());
  Feed(Bytes(third.begin() + 3, third.end()));
  EXPECT_EQ(Hex(Line()), "") << "received behind a held frame: held too";
  EXPECT_EQ(lps_->nRxCount, 0u);
  // The adapter's resends, in order, are taken now.
  Feed(Concat({LpsFrame(1, kA), LpsFrame(2, kB), LpsFrame(3, kC)}));
  EXPECT_EQ(Hex(Line()), "06 06 06");
  std::vector<Bytes> got = Delivered();
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(std::vector<Bytes>(got.end() - 3, got.end()), (std::vector<Bytes>{kA, kB, kC}));
  EXPECT_EQ(ConnAccess::nDropped(c_), dropped);
}

TEST_F(LpsWire, EmptyFrameIsCountedAsADrop) {
  DebugCapture capture;
  TraceFlags.store(TRACE_DEBUGGER);
  const DWORD dropped = ConnAccess::nDropped(c_);
  Feed({0x01, 0x07, 0x00, 0xFF, 0x00});
  Feed({0x01, 0x07, 0x00, 0xFF, 0x00});  // its repetition: acknowledged only
  TraceFlags.store(0);
  EXPECT_EQ(Hex(Line()), "06 06");
  EXPECT_TRUE(Delivered().empty());
  EXPECT_EQ(ConnAccess::nDropped(c_), dropped + 1);
  int drops = 0;
  for (const auto& t : capture.Texts())
    if (t.rfind("VELMOR: d ", 0) == 0) {
      ++drops;
      EXPECT_NE(t.find("  3  > 0000  01 07 00 FF 00\n"), std::string::npos) << t;
    }
  EXPECT_EQ(drops, 1);
}

TEST_F(LpsWire, ByteTraceMarksReadsAndWrites) {
  DebugCapture capture;
  TraceFlags.store(TRACE_DEBUGGER | TRACE_SERIAL);
  Queue({0x60, 0x00});
  lps_->TakeMessage();
  const Bytes in = LpsFrame(0, kA);
  ASSERT_EQ(write(master_, in.data(), in.size()), ssize_t(in.size()));
  DWORD mask = 0;
  ASSERT_TRUE(WaitCommEvent(port_, &mask, nullptr));
  if (lps_->OnRxEvent()) lps_->OnDeliver();
  ASSERT_EQ(Delivered(), std::vector<Bytes>{kA});
  TraceFlags.store(TRACE_DEBUGGER);
  lps_->Write("\x06", 1);  // not traced without 0x04
  TraceFlags.store(0);
  int writes = 0, reads = 0;
  bool frameOut = false, frameIn = false;
  for (const auto& t : capture.Texts()) {
    if (t.rfind("VELMOR: >", 0) == 0) {
      ++writes;
      frameOut |= t.find("0000  01 00 01 FE 60 A0\n") != std::string::npos;
    }
    if (t.rfind("VELMOR: <", 0) == 0) {
      ++reads;
      frameIn |= t.find("0000  01 00 03 FC 70 11 22 5D\n") != std::string::npos;
    }
  }
  EXPECT_TRUE(frameOut);
  EXPECT_TRUE(frameIn);
  EXPECT_EQ(writes, 2);  // the frame and the ACK of the incoming frame
  EXPECT_EQ(reads, 1);
}

}  // namespace
