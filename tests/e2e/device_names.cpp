// Device names that the open refuses before anything goes on a line: "LDV"
// names that are no stream device (files stay untouched), and baud rates
// that are no rate or that the port does not take (the port is released).
#include <velmor/ldv.h>
#include <vplat/hooks.h>

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "platform/serial_pty.h"
#include "support/debug_capture.h"
#include "support/temp_dir.h"

namespace {

// The tests map this COM number to a pseudo-terminal. The names "SLTA/54", "LPS/54" and "COM54:"
// and the expected trace texts spell the number out, so they must change with it.
constexpr DWORD kPort = 54;

// The open's trace lines, time stamps cut out.
std::vector<std::string> OpenLines(DebugCapture& capture) {
  static const std::regex time(R"(\d\d:\d\d:\d\d\.\d\d\d)");
  std::vector<std::string> out;
  // rfind from position 0 matches only at the start of a text. A stamp such as 12:34:56.789
  // becomes "T", so lines can be compared whole.
  for (const auto& t : capture.Texts())
    if (t.rfind("VELMOR: o", 0) == 0) out.push_back(std::regex_replace(t, time, "T"));
  return out;
}

void WriteText(const std::filesystem::path& p, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // test goes on.
  std::ofstream(p, std::ios::binary) << text;
}

TEST(LdvNames, ThatAreNoStreamDeviceFailWithoutTouchingFiles) {
  TempDir dir;
  const auto file = dir.path() / "x.txt";
  WriteText(file, "keep");
  // Decoys: if the open took a device name as a relative path, it would find a real file here.
  WriteText(dir.path() / "LON1", "keep");
  WriteText(dir.path() / "LON1:", "keep");
  const auto here = std::filesystem::current_path();
  // The working directory belongs to the whole process. Only EXPECT checks stand before it is
  // restored, so a failed one can't skip that step.
  std::filesystem::current_path(dir.path());
  DebugCapture capture;
  ldv_debugmode(nullptr, LDV_TRACE_DEBUGGER);
  const std::u16string names[] = {u"LDV/" + file.u16string(), u"LDV/x.txt", u"LDV/LON1", u"LDV/./LON1:",
                                  u"LDV/LON1:/"};
  for (const auto& name : names) {
    EXPECT_EQ(ldv_open(name.c_str()), LDV_OPEN_FAILED) << vt::ToUtf8(name.c_str());
  }
  ldv_debugmode(nullptr, 0);
  std::filesystem::current_path(here);
  for (const char* f : {"x.txt", "LON1", "LON1:"}) EXPECT_EQ(ReadFileBytes(dir.path() / f), "keep") << f;
  const std::vector<std::string> lines = OpenLines(capture);
  ASSERT_EQ(lines.size(), std::size(names));
  for (const auto& line : lines) EXPECT_EQ(line, "VELMOR: o T -1  PHYSLON.LPC\r\n");
}

struct RateCase {
  const char16_t* rate;
  const char* trace;
};
// googletest finds this by argument lookup and prints the rate instead of the struct's raw bytes.
void PrintTo(const RateCase& c, std::ostream* os) { *os << vt::ToUtf8(c.rate); }

class RefusedRates : public ::testing::TestWithParam<RateCase> {
 protected:
  void SetUp() override { PlatSetComPort(kPort, pty.Slave().c_str()); }
  // Handle 0 is closed in case an open succeeded against expectation, and before its port mapping
  // goes.
  void TearDown() override {
    ldv_close(0);
    PlatSetComPort(kPort, nullptr);
  }
  sertest::Pty pty;
};

TEST_P(RefusedRates, FailTheOpenWithTheirReasonAndReleaseThePort) {
  // An empty rate gives "SLTA/54:", with the colon but nothing after it.
  const std::u16string name = std::u16string(u"SLTA/54:") + GetParam().rate;
  DebugCapture capture;
  ldv_debugmode(nullptr, LDV_TRACE_DEBUGGER);
  EXPECT_EQ(ldv_open(name.c_str()), LDV_OPEN_FAILED);
  ldv_debugmode(nullptr, 0);
  const std::vector<std::string> lines = OpenLines(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string("VELMOR: o T -1  ") + GetParam().trace + "\r\n");
  HANDLE port = sertest::OpenPort(u"COM54:");
  EXPECT_NE(port, INVALID_HANDLE_VALUE);
  if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
}

// The first five are no usable number: empty, letters, zero, negative, and 99999999999, which
// exceeds 32 bits. The last two are plain numbers that the port itself refuses, so their trace
// names the port.
INSTANTIATE_TEST_SUITE_P(Rates, RefusedRates,
                         ::testing::Values(RateCase{u"", "BAD BAUD RATE: "}, RateCase{u"abc", "BAD BAUD RATE: abc"},
                                           RateCase{u"0", "BAD BAUD RATE: 0"},
                                           RateCase{u"-19200", "BAD BAUD RATE: -19200"},
                                           RateCase{u"99999999999", "BAD BAUD RATE: 99999999999"},
                                           RateCase{u"12345", "COM54: DOES NOT TAKE BAUD RATE 12345"},
                                           RateCase{u"7", "COM54: DOES NOT TAKE BAUD RATE 7"}));

// A port that another process holds is refused at once, before anything goes
// on the line, and the trace names the holder; the port opens once it is let
// go.
TEST(PortInUse, FailsAtOnceNamingTheHolder) {
  sertest::Pty pty;
  PlatSetComPort(kPort, pty.Slave().c_str());
  // The child reports through this pipe, so the parent tries its opens only once the lock is held.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {  // only system calls after the fork
    const int fd = open(pty.Slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    // 'h' means that both the open and the exclusive lock succeeded.
    const char ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'h' : 'x';
    (void)!write(ready[1], &ok, 1);
    // The child keeps the lock until it is killed and never returns into the test program.
    for (;;) pause();
  }
  // With the parent's write end closed, the read below ends with 0 instead of hanging if the child
  // dies early.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'h');
  std::string command;
  // The name must be read while the holder lives, as its /proc entry goes with it.
  std::ifstream("/proc/" + std::to_string(holder) + "/comm") >> command;

  DebugCapture capture;
  ldv_debugmode(nullptr, LDV_TRACE_DEBUGGER);
  EXPECT_EQ(ldv_open(u"SLTA/54"), LDV_OPEN_FAILED);
  EXPECT_EQ(ldv_open(u"LPS/54:38400"), LDV_OPEN_FAILED);
  ldv_debugmode(nullptr, 0);
  kill(holder, SIGKILL);
  // Once the holder is reaped its descriptors are closed, so the lock is gone before the port is
  // opened again.
  waitpid(holder, nullptr, 0);
  const std::string expected = "VELMOR: o T -1  COM54: IN USE BY PROCESS " + std::to_string(holder) + " (" +
                               command.substr(0, 31) + ")\r\n";
  EXPECT_EQ(OpenLines(capture), (std::vector<std::string>{expected, expected}));
  HANDLE port = sertest::OpenPort(u"COM54:");
  EXPECT_NE(port, INVALID_HANDLE_VALUE);
  if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
  PlatSetComPort(kPort, nullptr);
}

}  // namespace
