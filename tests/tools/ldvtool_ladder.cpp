// `ldvtool trace`: the text of a UTF-16LE log, --follow, and the ladder of a
// known serial exchange as text and as an HTML page that a real headless
// browser renders.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/frames.h"
#include "tools/tool_process.h"

using tooltest::Process;
using tooltest::RunTool;

namespace {

namespace fs = std::filesystem;

// One trace line as the library writes it (ASCII only here).
std::string Line(char kind, int ms, const std::vector<int>& bytes, int code = 0, unsigned offset = 0) {
  // Line('>', 1, {0x01}) yields "> 10:00:00.001  0  > 0000  01" and CR LF. The minute is fixed at
  // 10:00, so ms has to stay below 60000 to give a valid clock time.
  char head[64];
  std::snprintf(head, sizeof head, "%c 10:00:%02d.%03d %2d", kind, ms / 1000, ms % 1000, code);
  std::string s = head;
  // Without bytes the line ends after the code, with no direction mark or offset. The
  // dropped-message test relies on this form for its empty message.
  if (bytes.empty()) return s + "\r\n";
  char mark[16];
  // Kinds '<' and 'r' get the mark '<'. Any other kind gets '>', so 'w' and 'd' lines carry it
  // too.
  std::snprintf(mark, sizeof mark, "  %c %04X ", kind == '<' || kind == 'r' ? '<' : '>', offset);
  s += mark;
  for (int b : bytes) {
    char x[8];
    std::snprintf(x, sizeof x, " %02X", b);
    s += x;
  }
  return s + "\r\n";
}

// Same head as Line, but the text follows after two spaces, without mark, offset or hex bytes.
std::string TextLine(char kind, int ms, const std::string& text, int code = 0) {
  char head[64];
  std::snprintf(head, sizeof head, "%c 10:00:%02d.%03d %2d  ", kind, ms / 1000, ms % 1000, code);
  return head + text + "\r\n";
}

// Widens byte by byte: each byte becomes the low half of one UTF-16LE unit with a zero high half.
// That is right for ASCII; a UTF-8 sequence such as C3 A9 would turn into two characters instead
// of one. No byte order mark is written.
std::string Utf16(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += static_cast<char>(c), out += '\0';
  return out;
}

class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes that run side by side out of each other's directory.
    // Tests within one process reuse the name, which works because TearDown removes the directory
    // after each.
    dir = fs::temp_directory_path() / ("ldvtool-ladder-" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (dir / name).string();
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // test starts the tool on it.
    std::ofstream(path, std::ios::binary) << Utf16(text);
    return path;
  }
  fs::path dir;
};

// A 40-byte message (L = 38) goes out as a frame of 42 bytes: two trace lines.
std::vector<int> LongFrame() {
  // The message holds command, L and 38 data bytes. In the frame L is not sent as such: the ladder
  // test expects 27 D8 70 00 01 02, where 27 (39) counts the command and the data, and D8 is its
  // complement. With the checksum that makes 2 + 39 + 1 = 42 bytes.
  testframes::Bytes m = {0x70, 38};
  for (int i = 0; i < 38; ++i) m.push_back(static_cast<std::uint8_t>(i));
  const testframes::Bytes f = testframes::SltaFrame(m);
  return std::vector<int>(f.begin(), f.end());
}

// One exchange in both directions: the host asks, announces a message, is told there is room, asks
// again and sends the long frame; then come noise and a damaged frame from the adapter. The text,
// ladder and HTML tests share it, so a changed line here also changes their expected rows, times
// and unit count.
std::string SltaLog() {
  const auto frame = LongFrame();
  std::string log;
  log += Line('w', 0, {0x12, 0x00});
  log += Line('>', 1, {0x01});
  log += Line('<', 2, {0xFE});
  // 01 and FE alone are request and go-ahead, but here they open a frame: length 1 and its
  // complement. The checksum is the complement of the byte sum: 01 + FE + 12 = 111, low byte 11,
  // complement EE.
  log += Line('>', 3, {0x01, 0xFE, 0x12, 0xEE});
  log += Line('<', 4, {0x01});
  log += Line('>', 5, {0xFE});
  log += Line('<', 6, {0x01, 0xFE, 0xC0, 0x40});
  log += Line('>', 7, {0x01});
  log += Line('<', 8, {0xFE});
  log += Line('>', 9, std::vector<int>(frame.begin(), frame.begin() + 32));
  // The remaining 10 bytes of the 42, at offset 20 hex (32) and with the same time. The ladder has
  // to join both lines into one frame.
  log += Line('>', 9, std::vector<int>(frame.begin() + 32, frame.end()), 0, 0x20);
  log += Line('<', 20, {0x55, 0xAA});                  // noise on the line
  log += Line('<', 30, {0x01});
  log += Line('>', 31, {0xFE});
  log += Line('<', 32, {0x03, 0xFC, 0x16, 0x01, 0x02, 0x00});  // checksum should be E7
  log += TextLine('o', 40, "SLTA/3");
  return log;
}

TEST_F(Trace, PrintsTheLogAsUtf8Text) {
  const std::string path = Write("t.log", SltaLog() + TextLine('v', 41, "Version : \xC3\xA9"));
  // The last line holds a non-ASCII character: write it as real UTF-16.
  std::string raw = Utf16(SltaLog() + TextLine('v', 41, "Version : "));
  // The last four bytes are CR and LF as UTF-16, so the insertion lands just before the line end.
  // E9 00 is U+00E9, which must come out as the UTF-8 bytes C3 A9. The explicit length 2 is needed
  // because the literal contains a zero byte.
  raw.insert(raw.size() - 4, std::string("\xE9\x00", 2));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << raw;
  auto r = RunTool({"trace", path});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The date of the file's modification time first (all its lines are of one day).
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("^=== \\d{4}-\\d\\d-\\d\\d ===\nw 10:00:00.000  0  > 0000  12 00\n> 10:00:00.001  0  > 0000  01\n")))
      << r.out;
  // One date heading has three '=' on each side, six in all. A second heading would make it
  // twelve.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '='), 6) << r.out;
  EXPECT_NE(r.out.find("o 10:00:00.040  0  SLTA/3\nv 10:00:00.041  0  Version : \xC3\xA9\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

TEST_F(Trace, LadderDecodesEveryUnitOfAKnownSltaExchange) {
  const std::string path = Write("slta.log", SltaLog());
  auto r = RunTool({"trace", path, "--ladder"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The first column counts milliseconds from the first unit, not from the 'w' line before it: the
  // unit at .009 stands at 8.000 because the first one is at .001. The list leaves out some
  // requests and go-aheads, which the search below steps over.
  const std::vector<std::string> expected = {
      R"(0.000  10:00:00.001  \|-- request -+>\|  01)",
      R"(1.000  10:00:00.002  \|<-+ go-ahead --\|  FE)",
      R"(2.000  10:00:00.003  \|-- announce 12 message, tx queue -+>\|  01 FE 12 EE)",
      R"(3.000  10:00:00.004  \|<-+ request --\|  01)",
      R"(4.000  10:00:00.005  \|-- go-ahead -+>\|  FE)",
      R"(5.000  10:00:00.006  \|<-+ C0 room: send the frame --\|  01 FE C0 40)",
      R"(8.000  10:00:00.009  \|-- frame cmd 70, L=38 -+>\|  27 D8 70 00 01 02)",
      R"(19.000  10:00:00.020  \|<-+ 2 stray bytes --\|  55 AA)",
      R"(31.000  10:00:00.032  \|<-+ frame cmd 16 message, response, L=2 - CHECKSUM WRONG --\|  03 FC 16 01 02 00)",
  };
  std::string rest = r.out;
  for (const auto& e : expected) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rest, m, std::regex(e))) << "missing, in order: " << e << "\n" << r.out;
    // Searching on from the end of the last match is what checks the order. The match object
    // points into rest, so it is made anew in each pass and not used after this assignment.
    rest = m.suffix();
  }
}

TEST_F(Trace, LadderOfLpsShowsSequenceNumbersNakResendAndCutOff) {
  std::string log = TextLine('o', 0, "LPS/4");
  // Start byte 01, sequence number 05, length 03 with complement FC, command 70, two data bytes,
  // checksum D5. The sum starts at the length: 03 + FC + 70 + 55 + 66 = 22A, low byte 2A,
  // complement D5.
  log += Line('>', 10, {0x01, 0x05, 0x03, 0xFC, 0x70, 0x55, 0x66, 0xD5});
  log += Line('<', 11, {0x15});
  // The same bytes with the same sequence number 5, since the NAK asked for a repeat. The ladder
  // must show the frame a second time.
  log += Line('>', 22, {0x01, 0x05, 0x03, 0xFC, 0x70, 0x55, 0x66, 0xD5});
  log += Line('<', 23, {0x06, 0x01, 0x00, 0x01, 0xFE, 0x60, 0xA0});  // ACK and a frame in one read
  log += Line('>', 24, {0x06});
  // Start byte, sequence number 1 and length 5, then the log ends. The bytes still pending at that
  // point have to appear as a cut-off frame instead of vanishing.
  log += Line('<', 30, {0x01, 0x01, 0x05});  // never completed
  const std::string path = Write("lps.log", log);
  auto r = RunTool({"trace", path, "--ladder"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> expected = {
      R"(\|-- frame seq 5: cmd 70, L=2 -+>\|  01 05 03 FC 70 55 66 D5)",
      R"(\|<-+ NAK: send again --\|  15)",
      R"(\|-- frame seq 5: cmd 70, L=2 -+>\|)",
      R"(\|<-+ ACK --\|  06)",
      R"(\|<-+ frame seq 0: cmd 60 flush-cancel, L=0 --\|  01 00 01 FE 60 A0)",
      R"(\|-- ACK -+>\|  06)",
      R"(\|<-+ frame cut off after 3 bytes --\|  01 01 05)",
  };
  std::string rest = r.out;
  for (const auto& e : expected) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rest, m, std::regex(e))) << "missing, in order: " << e << "\n" << r.out;
    rest = m.suffix();
  }
}

// A frame with N = 0 and the library's 'd' lines (a dropped message, one of
// two lines of 32 + 8 bytes) in both forms of the ladder: the drops are
// notes on the host's side, in time order, and the page is written.
TEST_F(Trace, LadderShowsEmptyFramesAndDroppedMessages) {
  // Here L stays in the bytes, unlike in a frame: the expected row starts 16 26, and 26 hex is 38.
  // The row shows 16 of the 40 bytes and then dots.
  std::vector<int> big = {0x16, 38};
  for (int i = 0; i < 38; ++i) big.push_back(i);
  std::string log = TextLine('o', 0, "SLTA/3");
  log += Line('<', 1, {0x01});
  log += Line('>', 2, {0xFE});
  log += Line('<', 3, {0x00, 0xFF, 0x00});  // N = 0: no command, no length
  // The last argument is the code after the time, and it selects the reason in the expected rows:
  // 3 is too short, 1 is receive queue full, 2 is given up by the link.
  log += Line('d', 4, {}, 3);
  log += Line('d', 5, std::vector<int>(big.begin(), big.begin() + 32), 1);
  log += Line('d', 5, std::vector<int>(big.begin() + 32, big.end()), 1, 0x20);
  log += Line('d', 6, {0x12, 0x01, 0x55}, 2);
  log += Line('>', 7, {0x01});
  const std::string path = Write("drops.log", log);
  auto r = RunTool({"trace", path, "--ladder"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> expected = {
      R"(\|<-+ frame N=0 --\|  00 FF 00)",
      R"(\| ! dropped, frame too short for a message: \(empty\) +\|\n)",
      R"(\| ! dropped, receive queue full: cmd 16 message, response, L=38 +\|  16 26 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D \.\.\.)",
      R"(\| ! dropped, given up by the link: cmd 12 message, tx queue,\.\.\. \|  12 01 55)",
      R"(\|-- request -+>\|  01)",
  };
  std::string rest = r.out;
  for (const auto& e : expected) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rest, m, std::regex(e))) << "missing, in order: " << e << "\n" << r.out;
    rest = m.suffix();
  }
  // Every row of the ladder is as wide as the others.
  std::istringstream lines(r.out);
  // Collects the position of the last bar in each line that has one. A single distinct position
  // means the right edge is straight, which is why the overlong note about cmd 12 is expected to
  // be shortened with dots.
  std::set<std::size_t> bars;
  for (std::string l; std::getline(lines, l);)
    if (auto at = l.rfind('|'); at != std::string::npos) bars.insert(at);
  EXPECT_EQ(bars.size(), 1u) << r.out;

  const std::string html = (dir / "drops.html").string();
  auto h = RunTool({"trace", path, "--html", html});
  ASSERT_EQ(h.exitCode, 0) << h.err;
  std::ifstream in(html);
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(page.find(R"(<tr class="unit fault note" data-kind="drop" data-from="host">)"), std::string::npos) << page;
  EXPECT_NE(page.find("dropped, receive queue full: cmd 16"), std::string::npos) << page;
}

TEST_F(Trace, FollowPrintsWhatIsAppendedUntilStopped) {
  const std::string path = Write("f.log", Line('w', 0, {0x12, 0x00}));
  Process p({tooltest::Ldvtool(), "trace", path, "--follow"});
  // Waiting for the first line makes sure the tool has read the existing text before more is
  // appended.
  ASSERT_TRUE(p.WaitFor("w 10:00:00.000  0  > 0000  12 00\n"));
  {
    // Appended in two writes that split a character: the tool must join them.
    const std::string more = Utf16(TextLine('o', 5, "SLTA/1"));
    // Seven bytes are three whole UTF-16 characters and the first half of the fourth.
    std::ofstream(path, std::ios::binary | std::ios::app) << more.substr(0, 7);
    std::ofstream(path, std::ios::binary | std::ios::app) << more.substr(7);
  }
  EXPECT_TRUE(p.WaitFor("o 10:00:00.005  0  SLTA/1\n")) << p.Out();
  // An interrupt is the normal way to end --follow, so the tool must exit with 0 and not die from
  // the signal.
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait().exitCode, 0);
}

// Tries each name in all three directories before the next name, and returns an empty string if
// none is executable.
std::string FindChromium() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    for (const char* d : {"/usr/bin/", "/usr/local/bin/", "/snap/bin/"}) {
      const std::string p = std::string(d) + name;
      if (access(p.c_str(), X_OK) == 0) return p;
    }
  }
  return {};
}

TEST_F(Trace, HtmlPageRendersTheExchangeInAHeadlessBrowser) {
  const std::string path = Write("slta.log", SltaLog());
  const std::string html = (dir / "ladder.html").string();
  auto r = RunTool({"trace", path, "--html", html});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The 13 units are the exchanges on the line: the 'w' and 'o' lines do not count, and the two
  // trace lines of the long frame count once.
  EXPECT_NE(r.out.find("wrote " + html + " (13 units)"), std::string::npos) << r.out;
  std::ifstream in(html);
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Self-contained: no scripts, nothing fetched.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("http"), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);

  const std::string chromium = FindChromium();
  if (chromium.empty()) {
    const char* ci = std::getenv("CI");
    // In CI a missing browser is a failure, so that the rendering check cannot drop out unnoticed;
    // elsewhere the test is skipped.
    if (ci && std::string(ci) == "true") FAIL() << "chromium is not installed (.ci/run installs it)";
    GTEST_SKIP() << "chromium is not installed";
  }
  std::vector<std::string> base = {chromium, "--headless", "--disable-gpu", "--user-data-dir=" + (dir / "profile").string(),
                                   "--no-first-run", "--disable-extensions"};
  // Chromium refuses to start as root with its sandbox on.
  if (geteuid() == 0) base.push_back("--no-sandbox");
  auto dumpArgs = base;
  dumpArgs.push_back("--dump-dom");
  dumpArgs.push_back("file://" + html);
  Process dump(dumpArgs, {{"HOME", dir.string()}});
  auto d = dump.Wait(std::chrono::seconds(90));
  ASSERT_EQ(d.exitCode, 0) << d.err;
  // The rendered document holds each exchange, in order, on its side.
  const std::vector<std::string> rows = {
      R"re(data-kind="request" data-from="host">.*?request)re",
      R"re(data-kind="go-ahead" data-from="adapter">.*?go-ahead)re",
      R"re(data-kind="frame" data-from="host">.*?announce 12 message, tx queue)re",
      R"re(data-kind="frame" data-from="adapter">.*?C0 room: send the frame)re",
      R"re(data-kind="frame" data-from="host">.*?frame cmd 70, L=38)re",
      R"re(class="unit fault" data-kind="stray" data-from="adapter">.*?2 stray bytes)re",
      R"re(class="unit fault" data-kind="bad frame" data-from="adapter">.*?CHECKSUM WRONG)re",
  };
  // In this regex grammar a dot does not match a line break, so a row's attributes and its label
  // must stand on one line of the dumped document.
  std::string rest = d.out;
  for (const auto& e : rows) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rest, m, std::regex(e))) << "missing, in order: " << e << "\n" << d.out;
    rest = m.suffix();
  }
  EXPECT_NE(d.out.find("<th>host</th>"), std::string::npos);
  EXPECT_NE(d.out.find("<th>adapter</th>"), std::string::npos);

  // And it paints: a screenshot of the page comes out.
  const std::string png = (dir / "ladder.png").string();
  auto shotArgs = base;
  shotArgs.push_back("--screenshot=" + png);
  shotArgs.push_back("--window-size=1200,900");
  shotArgs.push_back("file://" + html);
  // Both runs use the same profile directory, so this one starts after the first has ended.
  Process shot(shotArgs, {{"HOME", dir.string()}});
  auto s = shot.Wait(std::chrono::seconds(90));
  ASSERT_EQ(s.exitCode, 0) << s.err;
  ASSERT_TRUE(fs::exists(png));
  // Exit code 0 and an existing file do not show that anything was drawn, so the image must also
  // have some size.
  EXPECT_GT(fs::file_size(png), 10000u);
  // TearDown deletes the directory, so a screenshot to look at later has to be copied out here.
  if (const char* keep = std::getenv("LDVTOOL_KEEP_SCREENSHOT")) fs::copy_file(png, keep, fs::copy_options::overwrite_existing);
}

}  // namespace
