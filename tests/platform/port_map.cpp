// The serial port map as applications ask it (PlatGetComPort): the answer and
// where it comes from follow the same order as the port's open, and the
// buffer and number rules hold.
#include <gtest/gtest.h>

#include <vplat/hooks.h>
#include <vplat/settings.h>

#include <cstdlib>
#include <string>

namespace {

constexpr DWORD kPort = 23;

struct Answer {
  DWORD source;
  std::string path;
};

Answer Ask(DWORD n) {
  char path[512];
  DWORD needed = 0;
  const DWORD source = PlatGetComPort(n, path, sizeof path, &needed);
  EXPECT_EQ(source ? std::string(path).size() + 1 : needed, needed);
  return {source, source ? path : ""};
}

class PortMap : public ::testing::Test {
 protected:
  void TearDown() override {
    PlatSetComPort(kPort, nullptr);
    unsetenv("VELMOR_COM23");
    PlatRegistryReset();
  }
};

TEST_F(PortMap, EachSourceInTurnAsTheOnesBeforeItAreRemoved) {
  ASSERT_TRUE(PlatRegistryLoadText("[HKEY_LOCAL_MACHINE\\Software\\Velmor\\Ports]\n"
                                   "\"COM23\"=\"/dev/by-registry\"\n"
                                   "\"COM24\"=\"\"\n"));
  setenv("VELMOR_COM23", "/dev/by-environment", 1);
  PlatSetComPort(kPort, "/dev/by-setting");

  EXPECT_EQ(Ask(kPort).source, DWORD(PLAT_PORT_FROM_SETTING));
  EXPECT_EQ(Ask(kPort).path, "/dev/by-setting");
  PlatSetComPort(kPort, nullptr);
  EXPECT_EQ(Ask(kPort).source, DWORD(PLAT_PORT_FROM_ENVIRONMENT));
  EXPECT_EQ(Ask(kPort).path, "/dev/by-environment");
  setenv("VELMOR_COM23", "", 1);  // empty counts as not set
  EXPECT_EQ(Ask(kPort).source, DWORD(PLAT_PORT_FROM_REGISTRY));
  EXPECT_EQ(Ask(kPort).path, "/dev/by-registry");
  PlatRegistryReset();
  EXPECT_EQ(Ask(kPort).source, DWORD(PLAT_PORT_FROM_DEFAULT));
  EXPECT_EQ(Ask(kPort).path, "/dev/ttyS22");
  // An empty registry value is no mapping either.
  EXPECT_EQ(Ask(24).source, DWORD(PLAT_PORT_FROM_DEFAULT));
  EXPECT_EQ(Ask(1).path, "/dev/ttyS0");
  EXPECT_EQ(Ask(255).path, "/dev/ttyS254");
}

TEST_F(PortMap, NumbersOutsideThePortsAndShortBuffersFail) {
  char path[16] = "unchanged";
  for (DWORD n : {0u, 256u, 0xFFFFFFFFu}) {
    SetLastError(0);
    EXPECT_EQ(PlatGetComPort(n, path, sizeof path, nullptr), 0u) << n;
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << n;
  }
  SetLastError(0);
  EXPECT_EQ(PlatGetComPort(kPort, nullptr, 4, nullptr), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

  // "/dev/ttyS22" needs 12 bytes with its zero.
  DWORD needed = 0;
  SetLastError(0);
  EXPECT_EQ(PlatGetComPort(kPort, path, 11, &needed), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(needed, 12u);
  EXPECT_STREQ(path, "");
  EXPECT_EQ(PlatGetComPort(kPort, nullptr, 0, &needed), 0u);
  EXPECT_EQ(needed, 12u);
  EXPECT_EQ(PlatGetComPort(kPort, path, 12, &needed), DWORD(PLAT_PORT_FROM_DEFAULT));
  EXPECT_STREQ(path, "/dev/ttyS22");
}

}  // namespace
