// The line set-up of a port opened for an interface, on a real
// pseudo-terminal: a rate the port runs is set, any other is reported.
#include <gtest/gtest.h>

#include "platform/serial_pty.h"
#include "serial/serialport.h"

namespace {

speed_t LineSpeed(const sertest::Pty& pty) {
  const termios t = pty.Termios();
  return cfgetospeed(&t);
}

class ConfigurePortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatSetComPort(55, pty.Slave().c_str());
    port = sertest::OpenPort(u"COM55:");
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
    PlatSetComPort(55, nullptr);
  }
  sertest::Pty pty;
  HANDLE port = INVALID_HANDLE_VALUE;
};

TEST_F(ConfigurePortTest, SetsARateThePortRunsAndRefusesOthersKeepingTheLine) {
  ASSERT_TRUE(ConfigurePort(port, 38400));
  EXPECT_EQ(LineSpeed(pty), speed_t(B38400));
  for (DWORD rate : {0u, 7u, 12345u, 19201u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(ConfigurePort(port, rate)) << rate;
    EXPECT_EQ(LineSpeed(pty), speed_t(B38400)) << rate;
  }
  ASSERT_TRUE(ConfigurePort(port, 115200));
  EXPECT_EQ(LineSpeed(pty), speed_t(B115200));
}

TEST_F(ConfigurePortTest, FailsOnAClosedPort) {
  CloseHandle(port);
  EXPECT_FALSE(ConfigurePort(port, 19200));
  port = INVALID_HANDLE_VALUE;
}

}  // namespace
