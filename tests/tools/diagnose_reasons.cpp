// Why an open or a write failed, as a program of the library's user gets it:
// through <velmor/diagnose.h> (C) and <velmor/ldv.hpp> (C++), after a real
// failure of the library on real ports, processes and shared objects.
#include <velmor/diagnose.h>
#include <velmor/ldv.hpp>
#include <vplat/hooks.h>
#include <vplat/settings.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "sim/slta_adapter.h"
#include "support/child_run.h"
#include "support/temp_dir.h"

namespace {

// A pseudo-terminal whose far end nobody answers.
struct Pty {
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) path = ptsname(master);
  }
  ~Pty() {
    if (master >= 0) close(master);
  }
  int master = -1;
  std::string path;
};

std::string CExplainOpen(const std::string& device, int32_t result, int& reason) {
  char text[VELMOR_EXPLAIN_TEXT_SIZE];
  reason = velmor_explain_open(device.c_str(), result, text, sizeof text);
  return text;
}

// Each failure through both interfaces: the library's code, and the reason
// in the text of C++ and in the C call's result.
struct OpenCase {
  std::string device, says;
  int reason;
};

void ExpectOpenExplained(const OpenCase& c, velmor::errc code = velmor::errc::open_failed) {
  std::error_code ec;
  std::string why;
  velmor::interface ni = velmor::interface::open(c.device, ec, why);
  EXPECT_FALSE(ni) << c.device;
  EXPECT_EQ(ec, code) << c.device << ": " << ec.message();
  EXPECT_EQ(why.rfind("cannot open " + c.device + ": ", 0), 0u) << why;
  EXPECT_NE(why.find(c.says), std::string::npos) << "wanted: " << c.says << "\ngot: " << why;
  int reason = -2;
  EXPECT_EQ(CExplainOpen(c.device, ec.value(), reason), why);
  EXPECT_EQ(reason, c.reason) << why;
}

TEST(DiagnoseOpen, RefusedRateAndMissingPortAreNamed) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  PlatSetComPort(12, pty.path.c_str());
  PlatSetComPort(13, "/nonexistent/ttyLON");
  const OpenCase cases[] = {
      {"SLTA/12:12345", pty.path + " (COM12) does not take the baud rate 12345.", VELMOR_REASON_RATE_REFUSED},
      {"LPS/12:fast", "'fast' is no baud rate.", VELMOR_REASON_BAD_RATE},
      {"SLTA/13", "serial port COM13 is /nonexistent/ttyLON, which does not exist.\n"
                  "  That mapping was set by this program (PlatSetComPort).",
       VELMOR_REASON_NO_SUCH_PORT},
  };
  for (const OpenCase& c : cases) ExpectOpenExplained(c);
  PlatSetComPort(12, nullptr);
  PlatSetComPort(13, nullptr);
}

// A port-map file that did not load: the open of a port it would have named
// says so first, through C and C++ alike.
TEST(DiagnoseOpen, APortMapFileNotLoadedIsNamedFirst) {
  TempDir dir;
  const std::string file = (dir.path() / "ports.conf").string();
  std::ofstream(file) << "COM201 = /dev/ttyUSB0\nCOM201 = /dev/ttyUSB1\n";
  setenv("VELMOR_PORTS_USER_FILE", file.c_str(), 1);
  ExpectOpenExplained({"SLTA/201",
                       "your port-map file " + file + " was not loaded: line 2: COM201 is named again (first on "
                       "line 1).\n  Without it, serial port COM201 is /dev/ttyS200, which does not exist.",
                       VELMOR_REASON_NO_SUCH_PORT});
  setenv("VELMOR_PORTS_USER_FILE", "", 1);
}

// A port that another process holds: the library refuses the open at once,
// and the reason names the holder, its process id and command.
TEST(DiagnoseOpen, APortInUseNamesTheProcessThatHoldsIt) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  PlatSetComPort(15, pty.path.c_str());
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // The holder: opens the port through the platform, as the library does,
    // and keeps it until the test lets go.
    close(release[1]);
    close(ready[0]);
    HANDLE h = CreateFileW(u"COM15:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    const char ok = h != INVALID_HANDLE_VALUE ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    char c;
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  std::string command;
  std::ifstream(("/proc/" + std::to_string(holder) + "/comm").c_str()) >> command;
  ExpectOpenExplained({"SLTA/15", "COM15 (" + pty.path + ") is in use by process " + std::to_string(holder) + " (" +
                                      command + ").",
                       VELMOR_REASON_PORT_IN_USE});
  close(release[1]);
  int status = 0;
  waitpid(holder, &status, 0);
  close(ready[0]);
  // Let go, the port opens as far as the Neuron-ID query (nobody answers).
  ExpectOpenExplained({"SLTA/15", "did not answer", VELMOR_REASON_NO_ANSWER}, velmor::errc::device_error);
  PlatSetComPort(15, nullptr);
}

// A stream driver whose shared object does not load: the loader's own
// message; one that is nowhere: the places looked in. The registry is read
// at load, so this runs in a child with VELMOR_REGISTRY set.
TEST(DiagnoseOpen, DriversThatDoNotLoadSayWhy) {
  if (const char* child = std::getenv("VELMOR_TEST_DIAGNOSE_DIR")) {
    const std::string dir = child;
    ExpectOpenExplained({"LDV/LON3:", "the stream driver could not be loaded: " + dir +
                                          "/libvelmor_bogus.so does not load: " + dir + "/libvelmor_bogus.so: ",
                         VELMOR_REASON_DRIVER_NOT_LOADED});
    ExpectOpenExplained({"LDV/LON4:", "libvelmor_absent.so is not found: looked in the loader's search",
                         VELMOR_REASON_DRIVER_NOT_LOADED});
    std::error_code ec;
    std::string why;
    velmor::interface::open("LDV/LON4:", ec, why);
    EXPECT_NE(why.find("VELMOR_LIBRARY_PATH (not set)"), std::string::npos) << why;
    EXPECT_NE(why.find(" (beside libvelmor_platform.so)"), std::string::npos) << why;
    std::printf("child checked\n");
    return;
  }
  TempDir dir;
  const std::string d = dir.path().string();
  std::ofstream(dir.path() / "libvelmor_bogus.so") << "this text is no shared object, whatever its name says\n";
  std::ofstream(dir.path() / "velmor.reg") << "REGEDIT4\n"
                                               "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Bogus]\n"
                                               "\"Prefix\"=\"LON\"\n\"Dll\"=\"" << d << "/libvelmor_bogus.so\"\n"
                                               "\"Index\"=dword:00000003\n"
                                               "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Absent]\n"
                                               "\"Prefix\"=\"LON\"\n\"Dll\"=\"libvelmor_absent.so\"\n"
                                               "\"Index\"=dword:00000004\n";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    if (kv.rfind("VELMOR_LIBRARY_PATH=", 0) != 0 && kv.rfind("VELMOR_REGISTRY=", 0) != 0) env.push_back(kv);
  }
  env.push_back("VELMOR_REGISTRY=" + d + "/velmor.reg");
  env.push_back("VELMOR_TEST_DIAGNOSE_DIR=" + d);
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  const ChildRun run = RunChild({(TestBinDir() / "test_tools_diagnose_reasons").string(),
                                 "--gtest_filter=DiagnoseOpen.DriversThatDoNotLoadSayWhy"},
                                envp.data());
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.out;
  EXPECT_NE(run.out.find("child checked"), std::string::npos) << run.out;
}

// A write the link cannot frame: the longest message of the kind is named.
TEST(DiagnoseWrite, AnOverlongWriteNamesTheLongestMessageOfTheKind) {
  sim::SltaAdapter adapter;
  ASSERT_TRUE(adapter.Start());
  PlatSetComPort(14, adapter.SlavePath().c_str());
  std::error_code ec;
  velmor::interface ni = velmor::interface::open("SLTA/14", ec);
  ASSERT_FALSE(ec) << ec.message();
  std::vector<std::uint8_t> longest(2 + 252, 0x11), over(2 + 253, 0x11);
  longest[0] = over[0] = 0x70;
  longest[1] = 252;
  over[1] = 253;
  EXPECT_FALSE(ni.write(longest));
  ec = ni.write(over);
  ASSERT_EQ(ec, velmor::errc::not_written);
  const std::string why = velmor::explain_write("SLTA/14", over, ec);
  EXPECT_EQ(why.rfind("message 70 FD 11 11 11 11 11 11 11 11 11 11 11 11 11 11 ... was not written: ", 0), 0u) << why;
  EXPECT_NE(why.find("it is 255 bytes long, and the longest SLTA message is 254 bytes\n  (L at most 252)."),
            std::string::npos)
      << why;
  char text[VELMOR_EXPLAIN_TEXT_SIZE];
  EXPECT_EQ(velmor_explain_write("SLTA/14", ec.value(), over.data(), over.size(), text, sizeof text),
            VELMOR_REASON_TOO_LONG);
  // A message whose length byte promises more than it holds is no message.
  const std::uint8_t cut[] = {0x70, 0x05, 0x01};
  EXPECT_EQ(velmor_explain_write("SLTA/14", LDV_NOT_WRITTEN, cut, sizeof cut, text, sizeof text),
            VELMOR_REASON_MALFORMED);
  EXPECT_NE(std::string(text).find("its length byte says 5 bytes follow, but 1 do."), std::string::npos) << text;
  ni.close();
  PlatSetComPort(14, nullptr);
}

// The C interface's contract: bad arguments, and a text cut to fit at a
// character boundary, always with its zero.
TEST(DiagnoseApi, ArgumentsAndCutTexts) {
  char text[8] = "xxxxxxx";
  EXPECT_EQ(velmor_explain_open(nullptr, -1, text, sizeof text), -1);
  EXPECT_EQ(velmor_explain_open("SLTA/1", -1, nullptr, 5), -1);
  EXPECT_EQ(velmor_explain_open("x", -1, nullptr, 0), VELMOR_REASON_BAD_NAME);
  // "'\xC3\xA9..." cut after 3 bytes would split the two-byte character.
  EXPECT_EQ(velmor_explain_open("\xC3\xA9\xC3\xA9", -1, text, 4), VELMOR_REASON_BAD_NAME);
  EXPECT_STREQ(text, "'\xC3\xA9");
  EXPECT_EQ(velmor_explain_open("\xC3\xA9\xC3\xA9", -1, text, 3), VELMOR_REASON_BAD_NAME);
  EXPECT_STREQ(text, "'");
}

// Thread-safe: explanations on several threads at once give each the same
// answer as alone (under TSan, no race either).
TEST(DiagnoseApi, SeveralThreadsAtOnceGetTheSameAnswers) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  PlatSetComPort(16, pty.path.c_str());
  PlatSetComPort(17, "/nonexistent/ttyLON");
  const std::vector<std::string> devices = {"SLTA/16:12345", "SLTA/17", "MIP/LON9", "LPS/016", "FOO/1"};
  std::vector<std::string> alone;
  for (const std::string& d : devices) {
    int reason = 0;
    alone.push_back(CExplainOpen(d, LDV_OPEN_FAILED, reason));
  }
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round)
        for (std::size_t i = 0; i < devices.size(); ++i) {
          int reason = 0;
          if (CExplainOpen(devices[i], LDV_OPEN_FAILED, reason) != alone[i]) ++mismatches[static_cast<std::size_t>(t)];
        }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
  PlatSetComPort(16, nullptr);
  PlatSetComPort(17, nullptr);
}

}  // namespace
