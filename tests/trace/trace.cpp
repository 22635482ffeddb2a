// The trace log: line layouts byte for byte in the file (UTF-16LE) and on the
// debugger channel, the switching rules of ldv_debugmode, and the clock.
#include "trace/trace.h"

#include <vplat/testing.h>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/debug_capture.h"
#include "support/temp_dir.h"

namespace {

// Replaces each clock stamp of the form hh:mm:ss.mmm by T, so lines compare as constants: "c
// 12:34:56.789  3" becomes "c T  3". The spacing around the stamp is kept and therefore still
// tested.
std::string NoTime(const std::string& s) {
  static const std::regex time(R"(\d\d:\d\d:\d\d\.\d\d\d)");
  return std::regex_replace(s, time, "T");
}

// The trace switches are global to the program, not held by the fixture, so TearDown sets mode 0
// for the next test. It runs before the member dir is destroyed, so the log is closed before its
// directory goes.
class Trace : public ::testing::Test {
 protected:
  void SetUp() override { InitTraceClock(); }
  void TearDown() override { ldv_debugmode_impl(nullptr, 0); }
  std::u16string LogPath(const char* name = "trace.log") { return vt::FromUtf8((dir.path() / name).string()); }
  std::string Log(const char* name = "trace.log") { return NoTime(ReadUtf16File(dir.path() / name)); }
  TempDir dir;
};

TEST_F(Trace, FileLinesAreUtf16LittleEndianWithoutMark) {
  ASSERT_EQ(ldv_debugmode_impl(LogPath().c_str(), TRACE_FILE), 0);
  TraceEvent(LDV_TRACE_CLOSE, 3, nullptr, 0);
  const std::string bytes = ReadFileBytes(dir.path() / "trace.log");
  ASSERT_GE(bytes.size(), 4u);
  // The length is given because the literal holds a NUL, at which a plain C string would end. 'c'
  // as bytes 63 00 shows the low byte first, and its place at offset 0 leaves no room for a mark.
  EXPECT_EQ(bytes.substr(0, 2), std::string("c\0", 2));  // no byte-order mark
  EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("\r\0\n\0", 4));
  EXPECT_EQ(Log(), "c T  3\r\n");
}

// A row holds 32 bytes, so 40 bytes give a row at offset 0000 and one of 8 bytes at 0020, the
// offset being hexadecimal. Each byte equals its index, so a wrong offset or a skipped byte shows
// in the text.
TEST_F(Trace, EventWithFortyBytesMakesTwoLinesEachWay) {
  DebugCapture capture;
  ASSERT_EQ(ldv_debugmode_impl(LogPath().c_str(), TRACE_FILE | TRACE_DEBUGGER), 0);
  std::vector<BYTE> data(40);
  for (int i = 0; i < 40; ++i) data[i] = BYTE(i);
  TraceEvent(LDV_TRACE_READ, 0, data.data(), 40);
  // The pointer is valid here, so it is the length alone that decides that no bytes are shown.
  // Channel -3 also fills the three-character number column, where 0 is padded on both sides of
  // the test data.
  TraceEvent(LDV_TRACE_WRITE, -3, data.data(), 0);  // bytes with length 0: a line without bytes
  TraceText(LDV_TRACE_OPEN, 255, u"LDV/LON1:");
  const std::string row1 =
      "r T  0  < 0000  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E "
      "1F";
  const std::string row2 = "r T  0  < 0020  20 21 22 23 24 25 26 27";
  EXPECT_EQ(Log(), row1 + "\r\n" + row2 + "\r\nw T -3\r\no T 255  LDV/LON1:\r\n");
  std::vector<std::string> debug;
  for (auto& t : capture.Texts()) debug.push_back(NoTime(t));
  // The two channels differ in their line ends: an event without bytes keeps two trailing spaces
  // and ends in a bare \n here, while the file has neither the spaces nor a bare \n. A text line
  // ends in \r\n on both.
  const std::vector<std::string> expected = {"VELMOR: " + row1 + "\n", "VELMOR: " + row2 + "\n",
                                             "VELMOR: w T -3  \n", "VELMOR: o T 255  LDV/LON1:\r\n"};
  EXPECT_EQ(debug, expected);
}

TEST_F(Trace, DirectionMarks) {
  ASSERT_EQ(ldv_debugmode_impl(LogPath().c_str(), TRACE_FILE), 0);
  const BYTE b = 0x5A;
  // The first character of a line names the kind, the later mark the direction: reads and serial
  // input get "<", writes, serial output and notifications get ">".
  for (ldv_trace_kind kind : {LDV_TRACE_READ, LDV_TRACE_SERIAL_IN, LDV_TRACE_WRITE, LDV_TRACE_SERIAL_OUT, LDV_TRACE_NOTIFY})
    TraceEvent(kind, 0, &b, 1);
  EXPECT_EQ(Log(), "r T  0  < 0000  5A\r\n< T  0  < 0000  5A\r\nw T  0  > 0000  5A\r\n> T  0  > 0000  5A\r\n"
                   "n T  0  > 0000  5A\r\n");
}

TEST_F(Trace, SwitchingRules) {
  ASSERT_EQ(ldv_debugmode_impl(LogPath("a.log").c_str(), TRACE_FILE), 0);
  // A second open request with another path keeps the first file.
  ASSERT_EQ(ldv_debugmode_impl(LogPath("b.log").c_str(), TRACE_FILE | TRACE_DEBUGGER), 0);
  TraceEvent(LDV_TRACE_REGISTER, 0, nullptr, 0);
  // 0x102 keeps the file open and its lines keep arriving there.
  ASSERT_EQ(ldv_debugmode_impl(nullptr, TRACE_KEEP_FILE | TRACE_DEBUGGER), 0);
  TraceEvent(LDV_TRACE_EVENT, 0, nullptr, 0);
  // 0x002 closes it.
  ASSERT_EQ(ldv_debugmode_impl(nullptr, TRACE_DEBUGGER), 0);
  TraceEvent(LDV_TRACE_READ, 0, nullptr, 0);
  // One event was sent in each of the three states. The register and event lines are there; the
  // read sent after mode 0x002 is not.
  EXPECT_EQ(Log("a.log"), "g T  0\r\ne T  0\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "b.log"));
  // 0x101 with no file open opens nothing.
  ASSERT_EQ(ldv_debugmode_impl(LogPath("c.log").c_str(), TRACE_KEEP_FILE | TRACE_FILE), 0);
  TraceEvent(LDV_TRACE_READ, 0, nullptr, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "c.log"));
}

TEST_F(Trace, MissingDirectoryGivesFourAndDebuggerGoesOn) {
  DebugCapture capture;
  const std::u16string bad = LogPath("no/such/dir.log");
  // The failed open is reported as 4, but the debugger bit of the same call still takes effect,
  // which the event below proves.
  EXPECT_EQ(ldv_debugmode_impl(bad.c_str(), TRACE_FILE | TRACE_DEBUGGER), 4);
  TraceEvent(LDV_TRACE_CLOSE, 0, nullptr, 0);
  ASSERT_EQ(capture.Texts().size(), 1u);
  EXPECT_EQ(NoTime(capture.Texts()[0]), "VELMOR: c T  0  \n");
}

TEST_F(Trace, NewLogIsPrivateAndExistingKeepsItsMode) {
  ASSERT_EQ(ldv_debugmode_impl(LogPath("new.log").c_str(), TRACE_FILE), 0);
  struct stat st;
  ASSERT_EQ(stat((dir.path() / "new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Closes new.log first: while a file is open, a request with another path keeps the open one,
  // and old.log would not be opened at all.
  ldv_debugmode_impl(nullptr, 0);
  const auto old = dir.path() / "old.log";
  { std::ofstream(old) << ""; }
  // Set explicitly, since the mode of a newly created file depends on the umask.
  chmod(old.c_str(), 0644);
  ASSERT_EQ(ldv_debugmode_impl(LogPath("old.log").c_str(), TRACE_FILE), 0);
  TraceEvent(LDV_TRACE_CLOSE, 0, nullptr, 0);
  ASSERT_EQ(stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Trace, DefaultPathIsInTheTemporaryDirectoryAndRefusesALink) {
  // Moves the default path into the test's own directory. A null path and an empty one both select
  // velmor.log there.
  setenv("TMPDIR", dir.path().c_str(), 1);
  ASSERT_EQ(ldv_debugmode_impl(nullptr, TRACE_FILE), 0);
  TraceEvent(LDV_TRACE_CLOSE, 3, nullptr, 0);
  ldv_debugmode_impl(nullptr, 0);
  EXPECT_EQ(Log("velmor.log"), "c T  3\r\n");
  // Appended, never truncated.
  ASSERT_EQ(ldv_debugmode_impl(u"", TRACE_FILE), 0);
  TraceEvent(LDV_TRACE_CLOSE, 0, nullptr, 0);
  ldv_debugmode_impl(nullptr, 0);
  EXPECT_EQ(Log("velmor.log"), "c T  3\r\nc T  0\r\n");
  // A link planted at the predictable name is not followed.
  std::filesystem::remove(dir.path() / "velmor.log");
  // The target does not exist, so an open that followed the link and created the file would leave
  // "target" behind as evidence.
  std::filesystem::create_symlink(dir.path() / "target", dir.path() / "velmor.log");
  EXPECT_EQ(ldv_debugmode_impl(nullptr, TRACE_FILE), 4);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "target"));
  unsetenv("TMPDIR");
}

TEST_F(Trace, LongTextIsCutButTheLineStillEnds) {
  ASSERT_EQ(ldv_debugmode_impl(LogPath().c_str(), TRACE_FILE), 0);
  std::u16string name(1000, u'x');
  TraceText(LDV_TRACE_OPEN, 0, name.c_str());
  const std::string log = ReadUtf16File(dir.path() / "trace.log");
  // The stamp is left in because it counts towards the length: 19 characters up to the text (12 of
  // them the time), 234 of the 1000 x's, then \r\n, together 255.
  EXPECT_EQ(log.size(), 255u);
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
}

TEST_F(Trace, ConcurrentLinesNeverInterleave) {
  ASSERT_EQ(ldv_debugmode_impl(LogPath().c_str(), TRACE_FILE), 0);
  std::vector<std::thread> threads;
  // 70 bytes make rows of 32, 32 and 6, so each event is a group of three lines that another
  // thread could split.
  std::vector<BYTE> data(70, 0xEE);
  std::atomic<int> started{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Counted only after the call returns, while the file is still open, so eight counts mean
      // eight complete groups in the file.
      TraceEvent(LDV_TRACE_WRITE, 1, data.data(), DWORD(data.size()));
      started.fetch_add(1);
      for (int i = 1; i < 200; ++i) TraceEvent(LDV_TRACE_WRITE, 1, data.data(), DWORD(data.size()));
    });
  // Every writer has a group in the file before the switching starts: the
  // writers may hold the lock through all the switches, so the rest may go
  // to the debugger channel only.
  while (started.load() < 8) std::this_thread::yield();
  // Closing and reopening under the writers neither crashes nor corrupts.
  for (int i = 0; i < 20; ++i) {
    ldv_debugmode_impl(nullptr, TRACE_DEBUGGER);
    ldv_debugmode_impl(LogPath().c_str(), TRACE_FILE);
  }
  for (auto& th : threads) th.join();
  const std::string log = NoTime(ReadUtf16File(dir.path() / "trace.log"));
  std::string hex32, hex6;
  for (int i = 0; i < 32; ++i) hex32 += " EE";
  for (int i = 0; i < 6; ++i) hex6 += " EE";
  const std::string group = "w T  1  > 0000 " + hex32 + "\r\nw T  1  > 0020 " + hex32 + "\r\nw T  1  > 0040 " +
                            hex6 + "\r\n";
  size_t at = 0, groups = 0;
  while (at < log.size()) {
    // Compares whole groups from the start of the file. A foreign line inside a group, or a group
    // cut off by a close, would fail here.
    ASSERT_EQ(log.compare(at, group.size(), group), 0) << "at " << at;
    at += group.size();
    ++groups;
  }
  // Only a lower bound holds: events sent while the file was closed are missing, so the total may
  // be anywhere from 8 to 1600.
  EXPECT_GE(groups, 8u);
}

// Several processes tracing to one file: each line reaches the file whole,
// and none is lost. The test runs this program again as four children that
// trace at once.
constexpr char kWriterLog[] = "VELMOR_TEST_TRACE_WRITER_LOG";
constexpr char kWriterGo[] = "VELMOR_TEST_TRACE_WRITER_GO";
constexpr int kWriterRounds = 400;

TEST(TraceProcesses, Writer) {
  const char* log = std::getenv(kWriterLog);
  // In an ordinary run the variable is unset and this test has nothing to do.
  if (!log) GTEST_SKIP() << "runs only in the children of LinesOfSeveralProcessesArriveWhole";
  InitTraceClock();
  ASSERT_EQ(ldv_debugmode_impl(vt::FromUtf8(log).c_str(), TRACE_FILE), 0);
  // All four start together: each waits for the parent to close the pipe.
  char c;
  // Nothing is ever written to the pipe, so read blocks until the last write end is closed and
  // then returns 0.
  while (read(std::atoi(std::getenv(kWriterGo)), &c, 1) > 0) {
  }
  std::vector<BYTE> data(40, 0xEE);
  for (int i = 0; i < kWriterRounds; ++i) {
    // Each round adds four lines: one register line, two for the 40 bytes (32 and 8) and one text
    // line.
    TraceEvent(LDV_TRACE_REGISTER, 0, nullptr, 0);
    TraceEvent(LDV_TRACE_WRITE, 1, data.data(), DWORD(data.size()));
    TraceText(LDV_TRACE_OPEN, 0, u"LPS/1");
  }
  ldv_debugmode_impl(nullptr, 0);
}

TEST(TraceProcesses, LinesOfSeveralProcessesArriveWhole) {
  if (std::getenv(kWriterLog)) GTEST_SKIP();
  TempDir dir;
  const std::string log = (dir.path() / "shared.log").string();
  int go[2];
  // A plain pipe without close-on-exec, so that the children inherit the read end under the number
  // passed in the environment.
  ASSERT_EQ(pipe(go), 0);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(std::string(kWriterLog) + "=" + log);
  env.push_back(std::string(kWriterGo) + "=" + std::to_string(go[0]));
  // Built only once env is complete, as these pointers go into its strings and a further push_back
  // could move them.
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=TraceProcesses.Writer";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  // A child holding its own copy of the write end would never see the end of the pipe and would
  // wait forever.
  posix_spawn_file_actions_addclose(&quiet, go[1]);
  std::vector<pid_t> children(4);
  for (pid_t& pid : children) ASSERT_EQ(posix_spawn(&pid, self.c_str(), &quiet, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&quiet);
  close(go[0]);
  // Closes the last write end, which releases all four writers at once.
  close(go[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::string hex32, hex8;
  for (int i = 0; i < 32; ++i) hex32 += " EE";
  for (int i = 0; i < 8; ++i) hex8 += " EE";
  const std::set<std::string> whole = {"g T  0", "w T  1  > 0000 " + hex32, "w T  1  > 0020 " + hex8,
                                       "o T  0  LPS/1"};
  std::map<std::string, int> seen;
  int malformed = 0;
  const std::string text = NoTime(ReadUtf16File(log));
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Text after the last \r\n counts as malformed too, so a line cut short at the end of the file
    // is caught.
    if (end == std::string::npos || !whole.count(line)) {
      // Only the first three are printed, but all are counted.
      if (++malformed <= 3) ADD_FAILURE() << "malformed line: " << line;
    } else {
      ++seen[line];
    }
    at = end == std::string::npos ? text.size() : end + 2;
  }
  EXPECT_EQ(malformed, 0);
  // Each of the four texts must occur 4 * 400 = 1600 times. A text that was not seen at all is
  // inserted with count 0 and fails as well.
  for (const std::string& line : whole) EXPECT_EQ(seen[line], 4 * kWriterRounds) << line;
}

TEST(TraceClock, NoOverflowAfterDaysOfUptime) {
  // A nanosecond counter after five days: the plain 64-bit product wraps.
  const LONGLONG counter = 5LL * 86400 * 1000000000 + 123456789;
  // The 128-bit product is the reference. The counter is about 4.32e14, and times 10^7 that is
  // 4.32e21, beyond the 9.2e18 of a signed 64-bit value; the result, 4320001234567 units of 100
  // ns, fits easily.
  const LONGLONG expected = LONGLONG((__int128)counter * 10000000 / 1000000000);
  EXPECT_EQ(TraceTicksToFileTime(counter, 1000000000), expected);
  EXPECT_EQ(TraceTicksToFileTime(counter, 1000000), LONGLONG((__int128)counter * 10000000 / 1000000));
  EXPECT_EQ(TraceTicksToFileTime(0, 3), 0);
}

TEST(TraceClock, StampsFollowTheCounterAcrossLongUptimes) {
  // The offset must be in place before InitTraceClock, so that the clock starts from the unshifted
  // counter.
  PlatSetPerformanceCounterOffset(0);
  InitTraceClock();
  SYSTEMTIME before;
  GetTraceTime(&before);
  // Several days of counter later, the stamp moves by that much, not by garbage.
  PlatSetPerformanceCounterOffset(3LL * 86400 * 1000000000);
  SYSTEMTIME after;
  GetTraceTime(&after);
  // Resets the offset, which would otherwise shift the stamps of later tests in this program.
  PlatSetPerformanceCounterOffset(0);
  // The shift is a whole number of days, so the time of day stays, apart from the moment between
  // the two calls. Three days are shorter than any month, so the day number must differ.
  EXPECT_EQ(after.wHour, before.wHour);
  EXPECT_LE(after.wMinute - before.wMinute, 1);
  EXPECT_NE(after.wDay, before.wDay);
}

}  // namespace
