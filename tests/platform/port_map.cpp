// The serial port map as applications ask it (PlatGetComPort): the answer and
// where it comes from follow the same order as the port's open, and the
// buffer and number rules hold.
#include <gtest/gtest.h>

#include <vplat/hooks.h>
#include <vplat/testing.h>
#include <vplat/settings.h>
#include <vplat/vtext.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// The port-map files, through the two overrides that keep tests off the
// real ones: a folder of the test's own holds them.
class PortMapFiles : public PortMap {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("velmor_portmap_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    user_ = (dir_ / "user.conf").string();
    system_ = (dir_ / "system.conf").string();
    setenv("VELMOR_PORTS_USER_FILE", user_.c_str(), 1);
    setenv("VELMOR_PORTS_SYSTEM_FILE", system_.c_str(), 1);
  }
  void TearDown() override {
    PlatSetDebugSink(nullptr, nullptr);
    setenv("VELMOR_PORTS_USER_FILE", "", 1);
    setenv("VELMOR_PORTS_SYSTEM_FILE", "", 1);
    std::filesystem::remove_all(dir_);
    PortMap::TearDown();
  }
  // Replaces the file whole (a new inode, as an editor's save makes).
  static void Write(const std::string& path, const std::string& text) {
    const std::string next = path + ".new";
    std::ofstream(next, std::ios::binary) << text;
    std::filesystem::rename(next, path);
  }
  static std::string Problem(DWORD source) {
    char file[512], why[512];
    if (!PlatGetSettingsFile(source, file, sizeof file, why, sizeof why)) return "(no file)";
    return why;
  }
  std::filesystem::path dir_;
  std::string user_, system_;
};

TEST_F(PortMapFiles, UserFileThenSystemFileComeAfterTheRegistry) {
  Write(user_, "; adapters of mine\nCOM23 = /dev/by-user\n\n# the spare\ncom24=/dev/serial/by-id/usb-Maker 2\n");
  Write(system_, "COM23 = /dev/by-system\nCOM25 = /dev/by-system-25\n");
  ASSERT_TRUE(PlatRegistryLoadText("[HKEY_LOCAL_MACHINE\\Software\\Velmor\\Ports]\n\"COM23\"=\"/dev/by-registry\"\n"));
  EXPECT_EQ(Ask(kPort).source, DWORD(PLAT_PORT_FROM_REGISTRY));
  PlatRegistryReset();
  EXPECT_EQ(Ask(kPort).source, DWORD(PLAT_PORT_FROM_USER_FILE));
  EXPECT_EQ(Ask(kPort).path, "/dev/by-user");
  EXPECT_EQ(Ask(24).path, "/dev/serial/by-id/usb-Maker 2");  // any case; blanks inside kept
  EXPECT_EQ(Ask(25).source, DWORD(PLAT_PORT_FROM_SYSTEM_FILE));
  EXPECT_EQ(Ask(25).path, "/dev/by-system-25");
  char file[512], why[512] = "unchanged";
  ASSERT_TRUE(PlatGetSettingsFile(PLAT_PORT_FROM_USER_FILE, file, sizeof file, why, sizeof why));
  EXPECT_EQ(file, user_);
  EXPECT_STREQ(why, "");

  // An edit is seen at the next question; a file taken away is no source.
  Write(user_, "COM24 = /dev/other\n");
  EXPECT_EQ(Ask(kPort).source, DWORD(PLAT_PORT_FROM_SYSTEM_FILE));
  EXPECT_EQ(Ask(kPort).path, "/dev/by-system");
  std::filesystem::remove(system_);
  EXPECT_EQ(Ask(kPort).source, DWORD(PLAT_PORT_FROM_DEFAULT));
  EXPECT_EQ(Problem(PLAT_PORT_FROM_SYSTEM_FILE), "");  // not there: nothing wrong

  // Set but empty: no file at all.
  setenv("VELMOR_PORTS_USER_FILE", "", 1);
  SetLastError(0);
  EXPECT_FALSE(PlatGetSettingsFile(PLAT_PORT_FROM_USER_FILE, file, sizeof file, why, sizeof why));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Ask(24).source, DWORD(PLAT_PORT_FROM_DEFAULT));
  SetLastError(0);
  EXPECT_FALSE(PlatGetSettingsFile(PLAT_PORT_FROM_DEFAULT, file, sizeof file, why, sizeof why));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

// A file with a line it cannot take is not used at all (the system's file
// then answers), and the reason names the line; the debugger channel says
// so once per change of the file.
TEST_F(PortMapFiles, FileWithABadLineIsNotUsedAndSaysWhichLine) {
  Write(system_, "COM23 = /dev/by-system\n");
  const struct {
    std::string text, why;
  } cases[] = {
      {"COM23 = /dev/x\nCOM0 = /dev/y\n", "line 2: 'COM0' is no port name COM1..COM255"},
      {"COM23 = /dev/x\nCOM256 = /dev/y\n", "line 2: 'COM256' is no port name COM1..COM255"},
      {"COM023 = /dev/x\n", "line 1: 'COM023' is no port name COM1..COM255"},
      {"LPT1 = /dev/x\n", "line 1: 'LPT1' is no port name COM1..COM255"},
      {"COM23 =\n", "line 1: COM23 names no device"},
      {"COM23 = /dev/x\n\ncom23 = /dev/y\n", "line 3: COM23 is named again (first on line 1)"},
      {"[ports]\nCOM23 = /dev/x\n", "line 2: 'COM23' is in a section [ports]; the file has no sections"},
      {"COM23 = /dev/x\n/dev/ttyUSB0\n", "line 2 is not a line 'COMn = DEVICE'"},
      {"COM23 = /dev/" + std::string(300, 'x') + "\n", "line 1 is too long"},
      {std::string("COM23 = /dev/x\0\n", 16), "it is no text file (it holds a zero byte)"},
  };
  std::vector<vt::String> lines;
  PlatSetDebugSink([](void* c, LPCWSTR t) { static_cast<std::vector<vt::String>*>(c)->push_back(t); }, &lines);
  for (const auto& c : cases) {
    lines.clear();
    Write(user_, c.text);
    EXPECT_EQ(Ask(kPort).path, "/dev/by-system") << c.why;
    EXPECT_EQ(Ask(kPort).source, DWORD(PLAT_PORT_FROM_SYSTEM_FILE)) << c.why;
    EXPECT_EQ(Problem(PLAT_PORT_FROM_USER_FILE), c.why);
    ASSERT_EQ(lines.size(), 1u) << c.why;
    EXPECT_EQ(vt::ToUtf8(lines[0]), "VPLAT: port-map file " + user_ + " not loaded: " + c.why + "\n");
  }
  // A folder in the file's place is never opened as a file.
  std::filesystem::remove(user_);
  std::filesystem::create_directory(user_);
  EXPECT_EQ(Ask(kPort).source, DWORD(PLAT_PORT_FROM_SYSTEM_FILE));
  EXPECT_EQ(Problem(PLAT_PORT_FROM_USER_FILE), "it is not a regular file");
}

}  // namespace
