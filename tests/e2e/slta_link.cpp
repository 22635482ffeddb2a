// SLTA/2 interfaces end to end through the exports of libvelmor.so, over a
// pseudo-terminal with the simulated SLTA/2 adapter on the other side: the
// exchanges byte for byte as the adapter recorded them, its faults, the
// 0x60 reply, crossing requests, and the life of the line watcher.
#include <velmor/ldv.h>
#include <vplat/hooks.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "sim/slta_adapter.h"
#include "support/clock_pump.h"
#include "support/debug_capture.h"
#include "support/frames.h"
#include "support/polled_reopens.h"

namespace {

using namespace std::chrono_literals;
using sim::Bytes;
using testframes::Concat;
using testframes::SltaFrame;

const std::string kVersion = "Orbenix Mini VELMOR LON Interface DLL Version 7.04 for WinCE from 02/07/2013";

int CountThreads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Waits until the process has `count` threads (a thread signals its end a
// moment before the system removes it).
bool WaitThreads(int count) {
  for (int i = 0; i < 5000; ++i) {
    if (CountThreads() == count) return true;
    Sleep(1);
  }
  return false;
}

std::vector<std::string> Lines(DebugCapture& capture, const char* prefix) {
  std::vector<std::string> out;
  static const std::regex time(R"(\d\d:\d\d:\d\d\.\d\d\d)");
  for (auto& t : capture.Texts())
    if (t.rfind(prefix, 0) == 0) out.push_back(std::regex_replace(t, time, "T"));
  return out;
}

// One adapter on its own port COMn.
struct Line {
  explicit Line(DWORD port) : port(port) {
    started = adapter.Start();
    if (started) PlatSetComPort(port, adapter.SlavePath().c_str());
    name = u"SLTA/" + std::u16string(1, char16_t(u'0' + port / 10)) + char16_t(u'0' + port % 10) + u":115200";
  }
  ~Line() { PlatSetComPort(port, nullptr); }
  DWORD port;
  sim::SltaAdapter adapter;
  bool started = false;
  std::u16string name;
};

const Bytes kRequest = sim::NiModel::NeuronIdRequest();

class SltaLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(line.started);
    event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  void TearDown() override {
    for (int h = 0; h < 32; ++h) ldv_close(h);
    ldv_debugmode(nullptr, 0);
    CloseHandle(event);
  }
  void Open() {
    ASSERT_EQ(ldv_open(line.name.c_str()), LDV_OK);
    ASSERT_EQ(ldv_registerevent(0, event), LDV_OK);
    line.adapter.ClearRecord();
    line.adapter.Model().ClearReceived();
  }
  // The next message for the application, waiting up to 5 s for its arrival
  // (the event may also be set by an arrival that an earlier read took).
  Bytes ReadOne(int32_t handle = 0) {
    uint8_t buffer[300];
    const auto end = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      if (ldv_read(handle, buffer, sizeof buffer) == LDV_OK) return Bytes(buffer, buffer + 2 + buffer[1]);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || WaitForSingleObject(event, DWORD(left.count())) != WAIT_OBJECT_0) break;
    }
    return {};
  }
  bool NothingToRead() {
    uint8_t buffer[300];
    return ldv_read(0, buffer, sizeof buffer) == LDV_NO_MESSAGE;
  }

  Line line{51};
  HANDLE event = nullptr;
};

TEST_F(SltaLink, OpenReadsTheNeuronIdInTwoPhases) {
  const sim::NeuronId id = {0x01, 0x02, 0x03, 0xA4, 0xB5, 0xC6};
  line.adapter.Model().SetNeuronId(id);
  ASSERT_EQ(ldv_open(line.name.c_str()), LDV_OK);
  uint8_t got[6];
  ASSERT_EQ(ldv_neuronID(got), LDV_OK);
  EXPECT_EQ(Bytes(got, got + 6), Bytes(id.begin(), id.end()));
  EXPECT_EQ(vt::ToUtf8(ldv_get_version()), kVersion + " : Serial SLTA/2 protocol");
  // Request, announcement 0x22, the adapter's C0, the full request; then the
  // adapter's response.
  EXPECT_EQ(line.adapter.HostBytes(), Concat({{0x01}, {0x01, 0xFE, 0x22, 0xDE}, {0xFE}, {0x01}, SltaFrame(kRequest), {0xFE}}));
  EXPECT_EQ(line.adapter.AdapterBytes(),
            Concat({{0xFE}, {0x01}, {0x01, 0xFE, 0xC0, 0x40}, {0xFE}, {0x01}, SltaFrame(sim::NiModel::NeuronIdResponse(id))}));
  EXPECT_EQ(line.adapter.HostMessages(), std::vector<Bytes>{kRequest});
}

std::atomic<int> callbacks{0};
void CountCallback() { callbacks.fetch_add(1); }

TEST_F(SltaLink, MessagesBothWaysOnePhase) {
  Open();
  callbacks.store(0);
  ASSERT_EQ(ldv_register(0, CountCallback), LDV_OK);
  const Bytes m = {0x70, 0x02, 0xAA, 0xBB};
  ASSERT_EQ(ldv_write(0, m.data(), uint32_t(m.size())), LDV_OK);  // looped back by the model
  EXPECT_EQ(ReadOne(), m);
  EXPECT_EQ(callbacks.load(), 1);
  EXPECT_EQ(line.adapter.HostBytes(), Concat({{0x01}, SltaFrame(m), {0xFE}}));
  EXPECT_EQ(line.adapter.AdapterBytes(), Concat({{0xFE}, {0x01}, SltaFrame(m)}));
  // L = 0: a four-byte frame; and a message the adapter sends on its own.
  line.adapter.ClearRecord();
  const Bytes empty = {0x70, 0x00};
  ASSERT_EQ(ldv_write(0, empty.data(), 2), LDV_OK);
  EXPECT_EQ(ReadOne(), empty);
  EXPECT_EQ(line.adapter.HostBytes(), (Bytes{0x01, 0x01, 0xFE, 0x70, 0x90, 0xFE}));
  const Bytes arrival = {0x16, 0x01, 0x42};
  ASSERT_TRUE(line.adapter.SendToHost(arrival));
  EXPECT_EQ(ReadOne(), arrival);
}

// Messages leave one at a time in the order written; an announced command
// goes out in full only after the adapter's C0, also when a C1 came first.
TEST_F(SltaLink, AnnouncedCommandAfterNoRoom) {
  Open();
  line.adapter.Model().SetLoopback(false);
  line.adapter.FaultNoRoomFirst(1);
  const Bytes a = {0x12, 0x01, 0x33};
  const Bytes b = {0x70, 0x01, 0x44};
  ASSERT_EQ(ldv_write(0, a.data(), 3), LDV_OK);
  ASSERT_EQ(ldv_write(0, b.data(), 3), LDV_OK);
  ASSERT_TRUE(line.adapter.WaitHostMessages(2, 5s));
  EXPECT_EQ(line.adapter.HostMessages(), (std::vector<Bytes>{a, b}));
  const Bytes announce = {0x01, 0xFE, 0x12, 0xEE};
  EXPECT_EQ(line.adapter.HostBytes(),
            Concat({{0x01}, announce, {0xFE}, {0x01}, announce, {0xFE}, {0x01}, SltaFrame(a), {0x01}, SltaFrame(b)}));
  EXPECT_EQ(line.adapter.AdapterBytes(), Concat({{0xFE, 0x01, 0x01, 0xFE, 0xC1, 0x3F, 0xFE, 0x01, 0x01, 0xFE, 0xC0, 0x40},
                                                 {0xFE}, {0xFE}}));
  EXPECT_TRUE(NothingToRead());  // C0 and C1 are not delivered
}

// The adapter's faulty frames are dropped without an answer; split frames and
// frames with bytes behind them arrive whole.
TEST_F(SltaLink, AdapterFaults) {
  Open();
  struct Case {
    const char* what;
    void (*fault)(sim::SltaAdapter&);
    bool delivered;
  };
  const Case cases[] = {
      {"wrong checksum", [](sim::SltaAdapter& a) { a.FaultWrongChecksum(); }, false},
      {"wrong header", [](sim::SltaAdapter& a) { a.FaultWrongHeader(); }, false},
      {"split frame", [](sim::SltaAdapter& a) { a.FaultSplitFrame(1, 1ms); }, true},
      {"bytes behind the frame", [](sim::SltaAdapter& a) { a.FaultTrailingBytes(1, {0x55, 0xAA}); }, true},
  };
  uint8_t tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    line.adapter.ClearRecord();
    const Bytes faulty = {0x16, 0x01, ++tag};
    const Bytes next = {0x16, 0x01, uint8_t(0x80 | tag)};
    c.fault(line.adapter);
    ASSERT_TRUE(line.adapter.SendToHost(faulty));
    ASSERT_TRUE(line.adapter.SendToHost(next));
    if (c.delivered) {
      EXPECT_EQ(ReadOne(), faulty);
    }
    EXPECT_EQ(ReadOne(), next);
    EXPECT_TRUE(NothingToRead());
    // Each of the adapter's requests got its go-ahead, and nothing else.
    EXPECT_EQ(line.adapter.HostBytes(), (Bytes{0xFE, 0xFE}));
  }
}

// The adapter requests while the host's request is unanswered: the host
// takes the adapter's frame first and sends its own message afterwards.
TEST_F(SltaLink, CrossingRequests) {
  Open();
  const Bytes theirs = {0x16, 0x01, 0x42};
  const Bytes ours = {0x70, 0x01, 0x43};
  line.adapter.Model().SetLoopback(false);
  line.adapter.FaultCrossRequest(theirs);
  ASSERT_EQ(ldv_write(0, ours.data(), 3), LDV_OK);
  EXPECT_EQ(ReadOne(), theirs);
  ASSERT_TRUE(line.adapter.WaitHostMessages(1, 5s));
  EXPECT_EQ(line.adapter.HostMessages(), std::vector<Bytes>{ours});
  EXPECT_EQ(line.adapter.HostBytes(), Concat({{0x01, 0xFE, 0x01}, SltaFrame(ours)}));
  EXPECT_EQ(line.adapter.AdapterBytes(), Concat({{0x01}, SltaFrame(theirs), {0xFE}}));
}

// 0x50 is delivered and answered with 01 FE 60 A0; a message pending at that
// moment is not lost but sent after the reply.
TEST_F(SltaLink, ReplyTo50KeepsThePendingMessage) {
  Open();
  const Bytes ours = {0x70, 0x01, 0x43};
  line.adapter.Model().SetLoopback(false);
  line.adapter.FaultCrossRequest({0x50, 0x00});
  ASSERT_EQ(ldv_write(0, ours.data(), 3), LDV_OK);
  EXPECT_EQ(ReadOne(), (Bytes{0x50, 0x00}));
  ASSERT_TRUE(line.adapter.WaitHostMessages(1, 5s));
  EXPECT_EQ(line.adapter.HostMessages(), std::vector<Bytes>{ours});
  EXPECT_EQ(line.adapter.Counters().replies60, 1u);
  EXPECT_EQ(line.adapter.HostBytes(), Concat({{0x01, 0xFE, 0x01, 0x01, 0xFE, 0x60, 0xA0, 0x01}, SltaFrame(ours)}));
  EXPECT_EQ(line.adapter.AdapterBytes(), (Bytes{0x01, 0x01, 0xFE, 0x50, 0xB0, 0xFE, 0xFE}));
}

TEST_F(SltaLink, UnframableMessagesRefused) {
  Open();
  DebugCapture capture;
  ldv_debugmode(nullptr, LDV_TRACE_DEBUGGER);
  Bytes big = {0x70, 253};
  big.resize(255, 0x11);
  EXPECT_EQ(ldv_write(0, big.data(), uint32_t(big.size())), LDV_NOT_WRITTEN);
  const Bytes shortOne = {0x70, 0x05, 0x01};  // claims more than it has
  EXPECT_EQ(ldv_write(0, shortOne.data(), 3), LDV_NOT_WRITTEN);
  ldv_debugmode(nullptr, 0);
  const auto lines = Lines(capture, "VELMOR: w");
  ASSERT_GE(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_EQ(l.rfind("VELMOR: w T  0  > ", 0), 0u) << l;
  // The link is still usable.
  const Bytes m = {0x70, 0x01, 0x01};
  ASSERT_EQ(ldv_write(0, m.data(), 3), LDV_OK);
  EXPECT_EQ(ReadOne(), m);
}

TEST_F(SltaLink, SerialByteTrace) {
  Open();
  DebugCapture capture;
  ldv_debugmode(nullptr, LDV_TRACE_DEBUGGER | LDV_TRACE_SERIAL);
  const Bytes m = {0x70, 0x01, 0x5A};
  ASSERT_EQ(ldv_write(0, m.data(), 3), LDV_OK);
  EXPECT_EQ(ReadOne(), m);
  ldv_debugmode(nullptr, 0);
  const std::vector<std::string> expected = {
      "VELMOR: > T  0  > 0000  01\n", "VELMOR: < T  0  < 0000  FE\n",
      "VELMOR: > T  0  > 0000  02 FD 70 5A 36\n", "VELMOR: < T  0  < 0000  01\n",
      "VELMOR: > T  0  > 0000  FE\n", "VELMOR: < T  0  < 0000  02 FD 70 5A 36\n"};
  std::vector<std::string> lines;
  for (auto& t : Lines(capture, "VELMOR: "))
    if (t[8] == '<' || t[8] == '>') lines.push_back(t);
  EXPECT_EQ(lines, expected);
}

// The close ends the line watcher; the same connection opens and serves again.
TEST_F(SltaLink, CloseEndsTheWatcherAndOpenAgainServes) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int before = CountThreads();
    Open();
    const int open = CountThreads();
    const Bytes m = {0x70, 0x01, uint8_t(round)};
    ASSERT_EQ(ldv_write(0, m.data(), 3), LDV_OK);
    EXPECT_EQ(ReadOne(), m);
    ASSERT_EQ(ldv_close(0), LDV_OK);
    // Watcher gone; the message thread of the first open stays.
    EXPECT_TRUE(WaitThreads(open - 1)) << CountThreads();
    if (round == 1) {
      EXPECT_EQ(open, before + 1);
    }
  }
}

TEST_F(SltaLink, TwoConnectionsAtOnce) {
  Line other(52);
  ASSERT_TRUE(other.started);
  line.adapter.Model().SetNeuronId({1, 1, 1, 1, 1, 1});
  other.adapter.Model().SetNeuronId({2, 2, 2, 2, 2, 2});
  const int32_t a = ldv_openex(line.name.c_str());
  const int32_t b = ldv_openex(other.name.c_str());
  ASSERT_GE(a, 1);
  ASSERT_GE(b, 1);
  uint8_t id[6];
  ASSERT_EQ(ldv_neuronIDex(b, id), LDV_OK);
  EXPECT_EQ(id[0], 2);
  ASSERT_EQ(ldv_neuronIDex(a, id), LDV_OK);
  EXPECT_EQ(id[0], 1);
  HANDLE evB = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(ldv_registerevent(a, event), LDV_OK);
  ASSERT_EQ(ldv_registerevent(b, evB), LDV_OK);
  const Bytes ma = {0x70, 0x01, 0xA1};
  const Bytes mb = {0x70, 0x01, 0xB2};
  ASSERT_EQ(ldv_write(a, ma.data(), 3), LDV_OK);
  ASSERT_EQ(ldv_write(b, mb.data(), 3), LDV_OK);
  EXPECT_EQ(ReadOne(a), ma);
  ASSERT_EQ(WaitForSingleObject(evB, 5000), WAIT_OBJECT_0);
  uint8_t buffer[16];
  ASSERT_EQ(ldv_read(b, buffer, sizeof buffer), LDV_OK);
  EXPECT_EQ(Bytes(buffer, buffer + 3), mb);
  EXPECT_EQ(ldv_close(a), LDV_OK);
  EXPECT_EQ(ldv_close(b), LDV_OK);
  CloseHandle(evB);
}

// At 19200 baud a frame with L = 200 takes about 107 ms on the line, longer
// than the receive time-out; it arrives whole, and none of its payload (full
// of request bytes and frames of its own) comes out as a message.
TEST_F(SltaLink, LongFrameAtLowBaudRateArrives) {
  Open();
  line.adapter.SetBaudRate(19200);
  Bytes m = {0x16, 200};
  for (int i = 0; i < 200; ++i) m.push_back(Bytes{0x01, 0x02, 0xFD, 0x70, 0x5A, 0x36}[i % 6]);
  ASSERT_TRUE(line.adapter.SendToHost(m));
  EXPECT_EQ(ReadOne(), m);
  line.adapter.SetBaudRate(0);
  const Bytes after = {0x16, 0x01, 0x99};
  ASSERT_TRUE(line.adapter.SendToHost(after));
  EXPECT_EQ(ReadOne(), after);
  EXPECT_TRUE(NothingToRead());
}

// An application that reads late against an adapter that sends fast: while
// RxQueue has no room, the adapter's requests get no go-ahead (it asks
// again), the host's own message waits, and nothing is lost or dropped.
TEST_F(SltaLink, SlowReaderLosesNothing) {
  Open();
  DebugCapture capture;
  ldv_debugmode(nullptr, LDV_TRACE_DEBUGGER);
  line.adapter.Model().SetLoopback(false);
  constexpr int kCount = 400;
  std::vector<Bytes> sent;
  for (int i = 0; i < kCount; ++i) {
    sent.push_back({0x16, 20, uint8_t(i >> 8), uint8_t(i)});
    sent.back().resize(22, uint8_t(i * 7));
    ASSERT_TRUE(line.adapter.SendToHost(sent.back()));
  }
  for (int i = 0; i < 500 && line.adapter.Counters().requestRetries == 0; ++i) Sleep(10);
  ASSERT_GT(line.adapter.Counters().requestRetries, 0u) << "the adapter was never held off";
  const Bytes ours = {0x70, 0x01, 0x43};
  ASSERT_EQ(ldv_write(0, ours.data(), 3), LDV_OK);
  for (int i = 0; i < kCount; ++i) {
    const Bytes got = ReadOne();
    ASSERT_EQ(got, sent[size_t(i)]) << "message " << i;
  }
  EXPECT_TRUE(NothingToRead());
  ASSERT_TRUE(line.adapter.WaitHostMessages(1, 5s));
  EXPECT_EQ(line.adapter.HostMessages(), std::vector<Bytes>{ours});
  ldv_debugmode(nullptr, 0);
  EXPECT_TRUE(Lines(capture, "VELMOR: d").empty());
}

// A close while the adapter is held off ends the service at once; the next
// open's Neuron-ID query works through the adapter's backlog.
TEST_F(SltaLink, CloseWhileHeldOffAndOpenAgain) {
  Open();
  line.adapter.Model().SetLoopback(false);
  for (int i = 0; i < 300; ++i) {
    Bytes m = {0x16, 20, uint8_t(i)};
    m.resize(22, 0x33);
    ASSERT_TRUE(line.adapter.SendToHost(m));
  }
  for (int i = 0; i < 500 && line.adapter.Counters().requestRetries == 0; ++i) Sleep(10);
  ASSERT_GT(line.adapter.Counters().requestRetries, 0u);
  const DWORD before = GetTickCount();
  EXPECT_EQ(ldv_close(0), LDV_OK);
  EXPECT_LT(GetTickCount() - before, 1000u);
  EXPECT_EQ(ldv_open(line.name.c_str()), LDV_OK);
}

// A reader thread polls handle 0 all the time while the handle is closed and
// opened again: every open finds its Neuron-ID answer, the reader never sees
// it, and the messages that came in before the answer are the reader's, in
// their order.
TEST_F(SltaLink, ReopensBesideAPollingReader) {
  const std::vector<Bytes> before = {{0x16, 0x02, 0xA1, 0x01}, {0x16, 0x03, 0xB2, 0x02, 0x03}};
  line.adapter.Model().SetBeforeNeuronId(before);
  const PolledReopens run = ReopenBesideAPoller(line.name.c_str(), 5, before.size());
  EXPECT_EQ(run.opens, std::vector<int32_t>(5, LDV_OK));
  std::vector<Bytes> expected;
  for (int i = 0; i < 5; ++i) expected.insert(expected.end(), before.begin(), before.end());
  EXPECT_EQ(run.read, expected);
}

// A silent adapter: no go-ahead ever; the open gives up after its two poll
// windows with the device error.
TEST_F(SltaLink, SilentAdapterFailsTheOpen) {
  line.adapter.FaultSilence(sim::kAlways);
  {
    ClockPump pump;
    EXPECT_EQ(ldv_open(line.name.c_str()), LDV_DEVICE_ERROR);
  }
  EXPECT_EQ(ldv_close(0), LDV_NOT_OPEN);
  EXPECT_GE(line.adapter.Counters().requestsReceived, 2u);
  EXPECT_TRUE(line.adapter.HostMessages().empty());
  // The port was released: a later open of the same line works.
  line.adapter.ClearFaults();
  EXPECT_EQ(ldv_open(line.name.c_str()), LDV_OK);
}

}  // namespace
