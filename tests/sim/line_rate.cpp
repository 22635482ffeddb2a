// A simulated adapter with a line rate and the rate check on takes the host's
// bytes only while the host's side of the pseudo-terminal runs at that rate,
// as a real line would: both protocols, the rate switched under a live line.
// With a line rate the adapter also takes the host's bytes at the line's pace:
// it answers no sooner than they would have come through, and a host that
// writes more than the adapter holds loses nothing.
#include "sim/lps_adapter.h"
#include "sim/slta_adapter.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "sim/pty_host.h"

namespace {

using namespace simtest;
using namespace std::chrono_literals;

// Sets the speed of the host's side, as the platform's SetCommState does.
void SetHostSpeed(const std::string& slave, speed_t speed) {
  const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(::tcgetattr(fd, &t), 0);
  ::cfsetispeed(&t, speed);
  ::cfsetospeed(&t, speed);
  ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
  ::close(fd);
}

// Waits until the adapter has lost `count` bytes to a wrong rate.
bool WaitLost(const sim::LineAdapter& adapter, std::uint64_t count) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (adapter.Counters().wrongRateBytes < count)
    if (std::chrono::steady_clock::now() > end) return false;
    else std::this_thread::sleep_for(1ms);
  return true;
}

TEST(LineRate, BytesAtAnotherRateAreLostAndAtTheRightRateServed) {
  const Bytes request = {0x01};
  const Bytes lpsFrame = {0x01, 0x00, 0x03, 0xFC, 0x70, 0xAA, 0xBB, 0x2B};  // seq 0, 70 02 AA BB
  struct Case {
    bool lps;
    Bytes hostUnit, answer;
  };
  const Case cases[] = {
      {false, request, {0xFE}},    // SLTA/2: a request, answered by a go-ahead
      {true, lpsFrame, {0x06}},    // LPS: a frame, acknowledged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lps ? "LPS" : "SLTA/2");
    std::unique_ptr<sim::LineAdapter> adapter;
    if (c.lps) adapter = std::make_unique<sim::LpsAdapter>();
    else adapter = std::make_unique<sim::SltaAdapter>();
    adapter->SetBaudRate(38400);
    adapter->SetLineRateCheck(true);
    ASSERT_TRUE(adapter->Start());
    PtyHost host(adapter->SlavePath());
    ASSERT_TRUE(host.ok());

    SetHostSpeed(adapter->SlavePath(), B19200);
    host.Send(c.hostUnit);
    ASSERT_TRUE(WaitLost(*adapter, c.hostUnit.size()));
    EXPECT_TRUE(host.Read(1, 200ms).empty());  // nothing was understood, nothing answered
    EXPECT_TRUE(adapter->HostBytes().empty());

    SetHostSpeed(adapter->SlavePath(), B38400);
    host.Send(c.hostUnit);
    EXPECT_EQ(host.Read(1), c.answer);
    EXPECT_EQ(adapter->HostBytes(), c.hostUnit);
    EXPECT_EQ(adapter->Counters().wrongRateBytes, c.hostUnit.size());
  }
}

// The time between the host's unit coming in (the adapter's read) and the
// adapter's first write behind it, in µs.
std::uint64_t ReadToAnswerUs(const sim::LineAdapter& adapter) {
  std::uint64_t read = 0;
  for (const sim::LineChunk& c : adapter.Record()) {
    if (c.direction == sim::Direction::kHostToAdapter && read == 0) read = c.timeUs;
    if (c.direction == sim::Direction::kAdapterToHost && read != 0) return c.timeUs - read;
  }
  return 0;
}

TEST(LineRate, AnswersNoSoonerThanTheHostsBytesTakeOnTheLine) {
  constexpr unsigned kBaud = 9600;  // 1.04 ms per byte
  Bytes message = {0x70, 98};
  for (int i = 0; i < 98; ++i) message.push_back(static_cast<std::uint8_t>(0x20 + i));
  Bytes sltaFrame = {99, static_cast<std::uint8_t>(99 ^ 0xFF), 0x70};
  sltaFrame.insert(sltaFrame.end(), message.begin() + 2, message.end());
  sltaFrame.push_back(sim::NegSum8(sltaFrame.data() + 2, sltaFrame.size() - 2));
  struct Case {
    bool lps;
    Bytes before, unit, answer;
  };
  const Case cases[] = {
      // SLTA/2: after the go-ahead the frame and the next request in one
      // write; the request is answered only once both are through.
      {false, {0x01}, Concat({sltaFrame, {0x01}}), {0xFE}},
      // LPS: a frame, acknowledged once it is through.
      {true, {}, sim::LpsAdapter::Frame(0, message), {0x06}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lps ? "LPS" : "SLTA/2");
    std::unique_ptr<sim::LineAdapter> adapter;
    if (c.lps) adapter = std::make_unique<sim::LpsAdapter>();
    else adapter = std::make_unique<sim::SltaAdapter>();
    adapter->Model().SetLoopback(false);
    adapter->SetBaudRate(kBaud);
    ASSERT_TRUE(adapter->Start());
    PtyHost host(adapter->SlavePath());
    ASSERT_TRUE(host.ok());
    if (!c.before.empty()) Converse(host, {H(c.before), A({0xFE})});
    adapter->ClearRecord();

    host.Send(c.unit);
    EXPECT_EQ(host.Read(1), c.answer);
    // The unit's bytes, then the answer's own byte, each 10 bit times.
    const std::uint64_t lineUs = (c.unit.size() + 1) * 10000000u / kBaud;
    EXPECT_GE(ReadToAnswerUs(*adapter) + 1, lineUs);
    EXPECT_EQ(adapter->HostBytes(), c.unit);
  }
}

TEST(LineRate, MoreThanTheAdapterHoldsIsTakenWholeAtTheLinesPace) {
  constexpr unsigned kBaud = 1000000;  // 10 µs per byte
  constexpr std::size_t kBytes = 3 * sim::LineAdapter::kRxBacklog;
  sim::LpsAdapter adapter;
  adapter.SetBaudRate(kBaud);
  ASSERT_TRUE(adapter.Start());
  PtyHost host(adapter.SlavePath());
  ASSERT_TRUE(host.ok());
  const auto start = std::chrono::steady_clock::now();
  host.Send(Bytes(kBytes, 0x55));  // no frame start, no ACK: all stray
  ASSERT_TRUE(adapter.WaitHostBytes(kBytes, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(kBytes * 10));
  EXPECT_EQ(adapter.HostBytes(), Bytes(kBytes, 0x55));
  EXPECT_EQ(adapter.Counters().strayBytes, kBytes);
}

}  // namespace
