// NET/NAME through the exports against a small daemon of the test's own on
// a real Unix socket, speaking the frames of net/wire.h: the hello's Neuron
// ID and no request of the library's own, messages both ways, the write's
// refusals, every way the stream ends as a device error with its trace
// line, the open's refusals with theirs, and the keepalive on the tick
// clock.
#include <velmor/ldv.h>
#include <vplat/testing.h>

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "net/wire.h"
#include "support/debug_capture.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint8_t kNeuronId[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};

// What the test's daemon answers a client's hello with.
struct Hello {
  std::uint8_t version = NET_VERSION;
  std::uint8_t state = NET_STATE_OPEN;
  std::uint16_t maxMessage = 254;
  std::optional<std::string> refusal;  // REFUSED with this reason instead
};

// One interface socket DIR/NAME, one client at a time.
class TestDaemon {
 public:
  TestDaemon(const std::string& path, Hello hello) : hello_(hello) {
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    thread_ = std::thread([this] { Accept(); });
  }
  ~TestDaemon() {
    thread_.join();
    Drop();
    close(listener_);
  }
  // The accepted client once its hello was answered (the open waits for it).
  void WaitClient() { thread_.join(), thread_ = std::thread([] {}); }

  void Send(const sNetFrame& f) {
    std::uint8_t out[NET_MAX_FRAME];
    const std::size_t n = NetEncode(f, out, sizeof out);
    ASSERT_NE(n, 0u);
    SendRaw(Bytes(out, out + n));
  }
  void SendRaw(const Bytes& b) { ASSERT_EQ(send(client_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  void SendMessage(const Bytes& m) {
    sNetFrame f;
    f.nType = NET_MESSAGE;
    f.pMessage = m.data();
    f.nMessage = m.size();
    Send(f);
  }
  void SendState(std::uint8_t state, const std::string& reason) {
    sNetFrame f;
    f.nType = NET_STATE;
    f.nState = state;
    f.szText = reason;
    Send(f);
  }
  // The next frame from the client within a few seconds: its type and, for
  // a MESSAGE, its bytes; nullopt when the client ended the stream.
  std::optional<std::pair<std::uint8_t, Bytes>> Next() {
    for (;;) {
      sNetFrame f;
      const eNetNext r = decoder_.Next(&f);
      if (r == NET_FRAME) return std::make_pair(std::uint8_t(f.nType), Bytes(f.pMessage, f.pMessage + f.nMessage));
      if (r == NET_BROKEN) ADD_FAILURE() << decoder_.Reason();
      if (r == NET_BROKEN) return std::nullopt;
      if (taken_ < have_.size()) {
        taken_ += decoder_.Feed(have_.data() + taken_, have_.size() - taken_);
        continue;
      }
      pollfd p = {client_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return std::nullopt;
      std::uint8_t buffer[4096];
      const ssize_t n = read(client_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      have_.assign(buffer, buffer + n);
      taken_ = 0;
    }
  }
  void Drop() {
    if (client_ >= 0) close(client_);
    client_ = -1;
  }
  std::string clientName;

 private:
  void Accept() {
    client_ = accept(listener_, nullptr, nullptr);
    ASSERT_GE(client_, 0);
    // The client's hello.
    cNetDecoder first(NET_FROM_CLIENT);
    for (;;) {
      std::uint8_t b[512];
      const ssize_t n = read(client_, b, sizeof b);
      ASSERT_GT(n, 0);
      ASSERT_EQ(first.Feed(b, std::size_t(n)), std::size_t(n));
      sNetFrame f;
      if (first.Next(&f) != NET_FRAME) continue;
      ASSERT_EQ(f.nType, NET_CLIENT_HELLO);
      clientName = std::string(f.szName);
      break;
    }
    // Reuse the order the daemon has seen: its decoder is past the hello.
    decoder_ = first;
    sNetFrame answer;
    if (hello_.refusal) {
      answer.nType = NET_REFUSED;
      answer.nCode = NET_REFUSED_NO_INTERFACE;
      answer.szText = *hello_.refusal;
      Send(answer);
      Drop();
      return;
    }
    answer.nType = NET_SERVER_HELLO;
    answer.nState = hello_.state;
    answer.nMaxMessage = hello_.maxMessage;
    std::memcpy(answer.NeuronId, kNeuronId, 6);
    answer.szText = "simulated adapter";
    std::uint8_t out[NET_MAX_FRAME];
    const std::size_t n = NetEncode(answer, out, sizeof out);
    out[8] = hello_.version;  // header 4, "VNET" 4, then the version
    SendRaw(Bytes(out, out + n));
  }

  Hello hello_;
  int listener_ = -1, client_ = -1;
  std::thread thread_;
  cNetDecoder decoder_{NET_FROM_CLIENT};
  Bytes have_;
  std::size_t taken_ = 0;
};

// The trace's 'o' lines, time stamps cut out.
std::vector<std::string> OpenLines(DebugCapture& capture) {
  static const std::regex time(R"(\d\d:\d\d:\d\d\.\d\d\d)");
  std::vector<std::string> out;
  for (const auto& t : capture.Texts())
    if (t.rfind("VELMOR: o", 0) == 0) out.push_back(std::regex_replace(t, time, "T"));
  return out;
}

// Polls ldv_read until it answers something other than "no message".
int32_t ReadWithin(int32_t handle, Bytes* out) {
  std::uint8_t buffer[300];
  for (int i = 0; i < 1000; ++i) {
    const int32_t r = ldv_read(handle, buffer, sizeof buffer);
    if (r != LDV_NO_MESSAGE) {
      if (r == LDV_OK && out != nullptr) out->assign(buffer, buffer + 2 + buffer[1]);
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return LDV_NO_MESSAGE;
}

class NetLink : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VELMOR_LDVD_DIR", dir.path().c_str(), 1);
    ldv_debugmode(nullptr, LDV_TRACE_DEBUGGER);
  }
  void TearDown() override {
    ldv_close(0);
    ldv_debugmode(nullptr, 0);
    unsetenv("VELMOR_LDVD_DIR");
  }
  std::string Path(const char* name) const { return (dir.path() / name).string(); }

  TempDir dir;
  DebugCapture capture;
};

TEST_F(NetLink, OpensWithTheHellosNeuronIdAndCarriesMessagesBothWays) {
  TestDaemon daemon(Path("lon1"), Hello{});
  ASSERT_EQ(ldv_open(u"NET/lon1"), LDV_OK);
  daemon.WaitClient();
  EXPECT_EQ(daemon.clientName, "lon1");
  std::uint8_t id[6] = {};
  ASSERT_EQ(ldv_neuronID(id), LDV_OK);
  EXPECT_EQ(Bytes(id, id + 6), Bytes(kNeuronId, kNeuronId + 6));
  const std::string version = vt::ToUtf8(ldv_get_versionex(0));
  EXPECT_EQ(version.substr(version.size() - 14), " : shared lon1") << version;

  const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(ldv_registerevent(0, event), LDV_OK);
  const Bytes request = {0x70, 0x02, 0x55, 0x66};
  ASSERT_EQ(ldv_write(0, request.data(), 4), LDV_OK);
  // The first frame after the hellos is the application's: no Neuron-ID
  // request of the open went out on the shared line.
  auto frame = daemon.Next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first, NET_MESSAGE);
  EXPECT_EQ(frame->second, request);
  const Bytes answer = {0x16, 0x03, 0x01, 0x02, 0x03};
  daemon.SendMessage(answer);
  EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
  Bytes got;
  ASSERT_EQ(ReadWithin(0, &got), LDV_OK);
  EXPECT_EQ(got, answer);

  // Refused: shorter than its header, L beyond the bytes given, and longer
  // than the interface's longest message (254) though a frame would carry it.
  Bytes longest(256, 0);
  longest[0] = 0x70;
  longest[1] = 254;
  const std::vector<Bytes> refused = {{0x70}, {0x70, 0x05, 0x01}, longest};
  for (const Bytes& m : refused) EXPECT_EQ(ldv_write(0, m.data(), uint32_t(m.size())), LDV_NOT_WRITTEN);
  longest.resize(254);
  longest[1] = 252;
  ASSERT_EQ(ldv_write(0, longest.data(), 254), LDV_OK);
  frame = daemon.Next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->second, longest);

  ASSERT_EQ(ldv_close(0), LDV_OK);
  EXPECT_FALSE(daemon.Next());  // the close ends the stream
  CloseHandle(event);
}

struct EndCase {
  const char* what;
  void (*end)(TestDaemon&);
  const char* trace;
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.what; }

class StreamEnds : public NetLink, public ::testing::WithParamInterface<EndCase> {};

TEST_P(StreamEnds, AsADeviceErrorWithItsReasonAndTheNextOpenWorks) {
  {
    TestDaemon daemon(Path("lon1"), Hello{});
    ASSERT_EQ(ldv_open(u"NET/lon1"), LDV_OK);
    daemon.WaitClient();
    GetParam().end(daemon);
    EXPECT_EQ(ReadWithin(0, nullptr), LDV_DEVICE_ERROR);
    const Bytes m = {0x70, 0x00};
    EXPECT_EQ(ldv_write(0, m.data(), 2), LDV_DEVICE_ERROR);
    const auto lines = OpenLines(capture);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::string("VELMOR: o T -3  NET/lon1: ") + GetParam().trace + "\r\n");
    EXPECT_EQ(ldv_close(0), LDV_OK);
  }
  unlink(Path("lon1").c_str());
  TestDaemon again(Path("lon1"), Hello{});
  EXPECT_EQ(ldv_open(u"NET/lon1"), LDV_OK);
  again.WaitClient();
}

INSTANTIATE_TEST_SUITE_P(
    NetLink, StreamEnds,
    ::testing::Values(
        EndCase{"interface failed",
                [](TestDaemon& d) { d.SendState(NET_STATE_DEVICE_ERROR, "ADAPTER UNPLUGGED"); },
                "INTERFACE FAILED: ADAPTER UNPLUGGED"},
        EndCase{"cut off", [](TestDaemon& d) { d.SendState(NET_STATE_CLOSING, "CUT OFF: TOO SLOW"); },
                "CUT OFF: TOO SLOW"},
        EndCase{"daemon closing", [](TestDaemon& d) { d.SendState(NET_STATE_CLOSING, "DAEMON STOPPING"); },
                "CUT OFF: DAEMON STOPPING"},
        EndCase{"socket closed", [](TestDaemon& d) { d.Drop(); }, "DAEMON GONE"},
        EndCase{"broken stream", [](TestDaemon& d) { d.SendRaw({0x09, 0x00, 0x00, 0x00}); },
                "UNKNOWN FRAME TYPE 0x09"},
        EndCase{"cut inside a frame",
                [](TestDaemon& d) {
                  d.SendRaw({NET_MESSAGE, 0x00, 0x00, 0x04, 0x70});
                  d.Drop();
                },
                "FRAME TRUNCATED"}),
    [](const auto& info) {
      std::string s = info.param.what;
      for (char& c : s)
        if (c == ' ') c = '_';
      return s;
    });

TEST_F(NetLink, OpenRefusalsSayWhy) {
  const std::string dirText = dir.path().string();
  struct Case {
    const char16_t* name;
    std::optional<Hello> daemon;  // listening at DIR/lon1
    int32_t result;
    std::string trace;
  };
  Hello refused;
  refused.refusal = "NO INTERFACE lon1";
  Hello later;
  later.version = 2;
  Hello failed;
  failed.state = NET_STATE_DEVICE_ERROR;
  const std::u16string tooLong = u"NET/" + std::u16string(60, u'a');
  const Case cases[] = {
      {u"NET/lon1", std::nullopt, LDV_OPEN_FAILED, "NO DAEMON AT " + dirText + "/lon1"},
      {u"NET/lon1", refused, LDV_OPEN_FAILED, "NO INTERFACE lon1"},
      {u"NET/lon1", later, LDV_OPEN_FAILED, "PROTOCOL VERSION 2 NOT SUPPORTED"},
      // The daemon's interface is not open at this moment.
      {u"NET/lon1", failed, LDV_DEVICE_ERROR, "NET/lon1"},
      {tooLong.c_str(), std::nullopt, LDV_OPEN_FAILED, "NAME TOO LONG"},
      {u"NET/.hidden", std::nullopt, LDV_OPEN_FAILED, "NET/.hidden"},
      // Remote forms that are not HOST:PORT/NAME.
      {u"NET/host:0/lon1", std::nullopt, LDV_OPEN_FAILED, "NET/host:0/lon1"},
      {u"NET/host:65536/lon1", std::nullopt, LDV_OPEN_FAILED, "NET/host:65536/lon1"},
      {u"NET/host/lon1", std::nullopt, LDV_OPEN_FAILED, "NET/host/lon1"},
      {u"NET/::1:4000/lon1", std::nullopt, LDV_OPEN_FAILED, "NET/::1:4000/lon1"},
      {u"NET/[::1]:4000/.x", std::nullopt, LDV_OPEN_FAILED, "NET/[::1]:4000/.x"},
      {u"NET/a_b:4000/lon1", std::nullopt, LDV_OPEN_FAILED, "NET/a_b:4000/lon1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vt::ToUtf8(c.name));
    unlink(Path("lon1").c_str());
    std::optional<TestDaemon> daemon;
    if (c.daemon) daemon.emplace(Path("lon1"), *c.daemon);
    capture.Clear();
    EXPECT_EQ(ldv_open(c.name), c.result);
    const auto lines = OpenLines(capture);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "VELMOR: o T " + std::to_string(c.result) + "  " + c.trace + "\r\n");
  }
  // A name of exactly 63 characters is read whole (and is no interface name).
  const std::u16string longest = u"NET/" + std::u16string(59, u'a');
  capture.Clear();
  EXPECT_EQ(ldv_open(longest.c_str()), LDV_OPEN_FAILED);
  EXPECT_EQ(OpenLines(capture).back(), "VELMOR: o T -1  " + vt::ToUtf8(longest.c_str()) + "\r\n");
}

// An application that does not read holds its arrivals off in order, none
// lost, and the daemon's silence meanwhile (the socket is not read) is no
// dead peer.
TEST_F(NetLink, ArrivalsHeldOffWhileTheApplicationDoesNotReadArriveInOrder) {
  TestDaemon daemon(Path("lon1"), Hello{});
  ASSERT_EQ(ldv_open(u"NET/lon1"), LDV_OK);
  daemon.WaitClient();
  const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(ldv_registerevent(0, event), LDV_OK);
  // Far more than the receive queue holds: once the link holds off, the
  // socket fills and the sender waits, as a daemon's client queue would.
  constexpr int kCount = 3000;
  std::thread sender([&] {
    for (int i = 0; i < kCount; ++i) daemon.SendMessage({0x16, 0x02, std::uint8_t(i >> 8), std::uint8_t(i)});
  });
  ASSERT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  PlatAdvanceTickCount(NET_DEAD_PEER_MS + 10);
  // The service's time-out comes before the first read makes room (a
  // starved thread can only make the test pass without showing anything).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < kCount; ++i) {
    Bytes got;
    const int32_t r = ReadWithin(0, &got);
    if (r != LDV_OK) {
      ADD_FAILURE() << "message " << i << ": " << r;
      break;
    }
    if (got != Bytes{0x16, 0x02, std::uint8_t(i >> 8), std::uint8_t(i)}) {
      ADD_FAILURE() << "message " << i << " out of order";
      break;
    }
  }
  // (After a failure the close ends the sender's wait.)
  ldv_close(0);
  sender.join();
  CloseHandle(event);
}

// A daemon that does not read: the socket fills, frames wait whole or in
// part, then the transmit queue fills and ldv_write says 4; every message
// written before reaches the daemon whole and in order once it reads.
TEST_F(NetLink, WritesToADaemonThatDoesNotReadFillTheQueueThenArriveInOrder) {
  TestDaemon daemon(Path("lon1"), Hello{});
  ASSERT_EQ(ldv_open(u"NET/lon1"), LDV_OK);
  daemon.WaitClient();
  auto message = [](std::uint32_t i) {
    Bytes m(40, std::uint8_t(i));  // odd sizes against the socket's buffer
    m[0] = 0x70, m[1] = 37 + std::uint8_t(i % 2);
    m[2] = std::uint8_t(i >> 16), m[3] = std::uint8_t(i >> 8), m[4] = std::uint8_t(i);
    m.resize(2 + m[1]);
    return m;
  };
  std::uint32_t written = 0;
  for (int refusals = 0; refusals < 20 && written < 1000000;) {
    const Bytes m = message(written);
    const int32_t r = ldv_write(0, m.data(), uint32_t(m.size()));
    if (r == LDV_OK) {
      ++written;
      refusals = 0;
    } else {
      ASSERT_EQ(r, LDV_NOT_WRITTEN);
      ++refusals;  // the service may still be moving some into the socket
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_LT(written, 1000000u);
  for (std::uint32_t i = 0; i < written; ++i) {
    auto frame = daemon.Next();
    ASSERT_TRUE(frame) << "message " << i << " of " << written;
    ASSERT_EQ(frame->first, NET_MESSAGE);
    ASSERT_EQ(frame->second, message(i)) << "message " << i;
  }
}

TEST_F(NetLink, KeepsTheStreamAliveAndCountsASilentDaemonGone) {
  TestDaemon daemon(Path("lon1"), Hello{});
  ASSERT_EQ(ldv_open(u"NET/lon1"), LDV_OK);
  daemon.WaitClient();
  // Nothing sent for the keepalive time: a KEEPALIVE goes out.
  PlatAdvanceTickCount(NET_KEEPALIVE_MS + 10);
  auto frame = daemon.Next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first, NET_KEEPALIVE);
  EXPECT_EQ(ldv_read(0, nullptr, 0), LDV_NO_MESSAGE);
  // Silent for the dead-peer time: gone, within the 10 seconds.
  PlatAdvanceTickCount(NET_DEAD_PEER_MS + 10);
  EXPECT_EQ(ReadWithin(0, nullptr), LDV_DEVICE_ERROR);
  EXPECT_EQ(OpenLines(capture).back(), "VELMOR: o T -3  NET/lon1: DAEMON GONE\r\n");
}

}  // namespace
