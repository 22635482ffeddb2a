// A simulated adapter with a line rate and the rate check on takes the host's
// bytes only while the host's side of the pseudo-terminal runs at that rate,
// as a real line would: both protocols, the rate switched under a live line.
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

}  // namespace
