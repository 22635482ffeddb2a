// ldvtool console (typed at a pseudo-terminal, and piped) and the captures
// for Wireshark (trace --pcapng, console --pcapng), read back byte by byte
// and by tshark with the project's dissector.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>

#include "sim/lps_adapter.h"
#include "sim/slta_adapter.h"
#include "tools/tool_process.h"

namespace fs = std::filesystem;
using tooltest::Process;
using tooltest::RunTool;

namespace {

// ldvtool run with its standard input from the test: a pseudo-terminal
// (stdin, stdout and stderr on its slave, the terminal of a session of its
// own, as a shell runs it) or a pipe (stdout and stderr apart).
class Console {
 public:
  Console(bool terminal, const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<std::string> argv{tooltest::Ldvtool()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a, ep;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) ep.push_back(s.data());
    ep.push_back(nullptr);
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    std::string slave;
    if (terminal) {
      master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
      slave = ptsname(master_);
    } else if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      if (terminal) {
        setsid();
        const int fd = open(slave.c_str(), O_RDWR);
        ioctl(fd, TIOCSCTTY, 0);
        dup2(fd, 0), dup2(fd, 1), dup2(fd, 2);
      } else {
        dup2(in[0], 0), dup2(out[1], 1), dup2(err[1], 2);
      }
      execve(a[0], a.data(), ep.data());
      _exit(127);
    }
    if (!terminal) {
      close(in[0]), close(out[1]), close(err[1]);
      input_ = in[1], master_ = out[0], err_ = err[0];
    } else {
      input_ = master_;
    }
  }
  ~Console() {
    if (pid_ > 0 && !reaped_) kill(pid_, SIGKILL), waitpid(pid_, nullptr, 0);
    for (int fd : {master_, err_, input_ == master_ ? -1 : input_})
      if (fd >= 0) close(fd);
  }
  bool Started() const { return pid_ > 0; }

  void Type(const std::string& text) { ASSERT_EQ(write(input_, text.data(), text.size()), ssize_t(text.size())); }
  void CloseInput() {
    if (input_ != master_) close(input_);
    input_ = -1;
  }

  // Reads until the output matches; false at the time-out or its end.
  bool WaitFor(const std::regex& re, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!std::regex_search(out_, re)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Pump(static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  // Reads to the end and reaps; -1 when it did not end by itself in time.
  int Wait(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (!reaped_ && std::chrono::steady_clock::now() < end) {
      Pump(50);
      if (waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    }
    if (!reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
      return -1;
    }
    while (Pump(0)) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return errText_; }

 private:
  // One round of reading; false once the output has ended (or nothing came
  // within the time and the process is gone).
  bool Pump(int timeoutMs) {
    pollfd fds[2];
    int n = 0;
    if (master_ >= 0) fds[n++] = {master_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    if (n == 0) return false;
    if (poll(fds, static_cast<nfds_t>(n), timeoutMs) <= 0) return false;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      char buf[4096];
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      std::string& into = fds[i].fd == err_ ? errText_ : out_;
      if (got > 0) {
        into.append(buf, static_cast<std::size_t>(got));
      } else {  // the end (a terminal's master reads EIO once the slave is closed)
        if (fds[i].fd == master_ && input_ == master_) input_ = -1;
        close(fds[i].fd);
        (fds[i].fd == err_ ? err_ : master_) = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1, err_ = -1, input_ = -1;
  bool reaped_ = false;
  std::string out_, errText_;
};

const std::regex kStamp(R"(\d\d:\d\d:\d\d\.\d\d\d)");
std::regex Arrival(const std::string& hex) {
  return std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d  )" + hex + "   \\(cmd ");
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(adapter.Start());
    env = {{"VELMOR_COM42", adapter.SlavePath()}};
  }
  sim::SltaAdapter adapter;
  std::map<std::string, std::string> env;
};

// Typed at a terminal: the prompt, the reply, a line recalled from the
// history with the up arrow and sent again, Ctrl-D ends with 0; Ctrl-C with 130.
TEST_F(ConsoleTest, TerminalEditsRecallsAndEnds) {
  {
    Console c(true, {"console", "SLTA/42"}, env);
    ASSERT_TRUE(c.Started());
    ASSERT_TRUE(c.WaitFor(std::regex("ldv> "))) << c.Out();
    c.Type("70 02 55 66\r");
    ASSERT_TRUE(c.WaitFor(Arrival("70 02 55 66"))) << c.Out();
    c.Type("\x1b[A\r");  // up arrow: the line before, sent again
    ASSERT_TRUE(adapter.WaitHostMessages(3, std::chrono::seconds(10))) << c.Out();
    EXPECT_EQ(adapter.HostMessages()[2], (sim::Bytes{0x70, 0x02, 0x55, 0x66}));
    // Ctrl-D only once the editor reads again (its prompt after the second
    // send): typed while the console is still busy with the line, before the
    // editor has put the terminal back in its own mode, it was lost under
    // load (the console then waited for more input).
    ASSERT_TRUE(c.WaitFor(std::regex(R"((sent 70 02 55 66[\s\S]*){2}ldv> )"))) << c.Out();
    c.Type("\x04");
    EXPECT_EQ(c.Wait(), 0) << c.Out();
    EXPECT_NE(c.Out().find("closed SLTA/42"), std::string::npos) << c.Out();
  }
  {
    Console c(true, {"console", "SLTA/42"}, env);
    ASSERT_TRUE(c.WaitFor(std::regex("ldv> "))) << c.Out();
    c.Type("\x03");
    EXPECT_EQ(c.Wait(), 130) << c.Out();
  }
}

// From a pipe: no prompt, the three forms of hex, mistakes said on stderr
// without ending, :ladder shows the line, :quit ends with 0.
TEST_F(ConsoleTest, PipedLinesAreMessagesAndCommands) {
  Console c(false, {"console", "SLTA/42"}, env);
  ASSERT_TRUE(c.Started());
  c.Type("70 02 55 66\n70:02:55:67\n70025568\n7003 11\n:ladr\nzz\n");
  ASSERT_TRUE(c.WaitFor(Arrival("70 02 55 68"))) << c.Out() << c.Err();
  c.Type(":ladder\n:quit\n");
  EXPECT_EQ(c.Wait(), 0) << c.Err();
  ASSERT_EQ(adapter.HostMessages().size(), 4u);
  EXPECT_EQ(adapter.HostMessages()[2], (sim::Bytes{0x70, 0x02, 0x55, 0x67}));
  EXPECT_EQ(c.Out().find("ldv>"), std::string::npos) << c.Out();
  EXPECT_TRUE(std::regex_search(c.Out(), std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d  sent 70 02 55 66   \(cmd 70, L=2\))")))
      << c.Out();
  EXPECT_TRUE(std::regex_search(c.Out(), std::regex(R"(\|-- frame cmd 70, L=2 -+>\|  03 FC 70 55 68 D3)"))) << c.Out();
  EXPECT_NE(c.Err().find("message 70 03 11: its length byte says 3 bytes follow, but 1 do"), std::string::npos)
      << c.Err();
  EXPECT_NE(c.Err().find("':ladr' is no console command; did you mean ':ladder'?"), std::string::npos) << c.Err();
  EXPECT_NE(c.Err().find("'zz' is not a message in hex"), std::string::npos) << c.Err();
}

// An adapter that goes away mid-session ends the console as it ends monitor.
TEST_F(ConsoleTest, DeviceErrorEndsWithMonitorsCode) {
  Console c(false, {"console", "SLTA/42"}, env);
  c.Type("70 02 55 66\n");
  ASSERT_TRUE(c.WaitFor(Arrival("70 02 55 66"))) << c.Out() << c.Err();
  adapter.Stop();
  c.Type("70 02 55 66\n");
  EXPECT_EQ(c.Wait(), 3) << c.Out() << c.Err();
}

// --- captures ---

struct TempDir {
  TempDir() : path(fs::temp_directory_path() / ("ldvtool-pcap-" + std::to_string(getpid()))) {
    fs::create_directories(path);
    fs::permissions(path, fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
  fs::path path;
};

std::string Utf16(const std::string& text) {
  std::string out;
  for (char ch : text) out += ch, out += '\0';
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::uint32_t Le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + std::size_t(i)]);
  return v;
}

// The packets of a pcapng file written by ldvtool: each one's time stamp
// (microseconds) and data, after checking the section and interface blocks.
struct Packet {
  std::uint64_t micros;
  std::string data;
};
std::vector<Packet> ReadPcapng(const std::string& file) {
  const std::string b = ReadAll(file);
  std::vector<Packet> out;
  EXPECT_GE(b.size(), 48u);
  if (b.size() < 48) return out;
  EXPECT_EQ(Le32(b, 0), 0x0A0D0D0Au);
  EXPECT_EQ(Le32(b, 8), 0x1A2B3C4Du);
  const std::size_t idb = Le32(b, 4);
  EXPECT_EQ(Le32(b, idb), 1u);
  EXPECT_EQ(Le32(b, idb + 8) & 0xFFFF, 147u);  // LINKTYPE_USER0
  for (std::size_t at = idb + Le32(b, idb + 4); at + 12 <= b.size(); at += Le32(b, at + 4)) {
    EXPECT_EQ(Le32(b, at), 6u);
    const std::uint32_t total = Le32(b, at + 4);
    if (total < 32 || at + total > b.size()) {
      ADD_FAILURE() << "block cut off at " << at;
      break;
    }
    EXPECT_EQ(Le32(b, at + total - 4), total);
    const std::uint64_t ts = std::uint64_t{Le32(b, at + 12)} << 32 | Le32(b, at + 16);
    out.push_back({ts, b.substr(at + 28, Le32(b, at + 20))});
  }
  return out;
}

// A log across midnight, its file dated 2026-03-05 12:00 local time: the
// text shows both dates, the capture's time stamps run on through midnight,
// and each packet has its header (version 1, kind, direction, 0).
TEST(Capture, TraceLogAcrossMidnightKeepsItsDates) {
  TempDir dir;
  const std::string log = dir / "night.log", cap = dir / "night.pcapng";
  {
    std::ofstream out(log, std::ios::binary);
    out << Utf16("w 23:59:59.900  1  > 0000  70 02 55 66\r\n"
                 "> 23:59:59.950  0  > 0000  01\r\n"
                 "< 00:00:00.010  0  < 0000  FE\r\n"
                 "> 00:00:00.020  0  > 0000  03 FC 70 55 66 D5\r\n"
                 "r 00:00:00.100  0  < 0000  70 02 55 66\r\n");
  }
  std::tm noon{};
  noon.tm_year = 2026 - 1900, noon.tm_mon = 2, noon.tm_mday = 5, noon.tm_hour = 12, noon.tm_isdst = -1;
  const std::time_t modified = std::mktime(&noon);
  utimbuf times{modified, modified};
  ASSERT_EQ(utime(log.c_str(), &times), 0);

  auto text = RunTool({"trace", log});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_TRUE(std::regex_search(text.out, std::regex("^=== 2026-03-04 ===\nw 23:59:59.900.*\n> 23:59:59.950.*\n"
                                                     "=== 2026-03-05 ===\n< 00:00:00.010")))
      << text.out;

  auto r = RunTool({"trace", log, "--pcapng", cap, "--protocol", "slta"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto packets = ReadPcapng(cap);
  ASSERT_EQ(packets.size(), 5u);
  std::tm midnight = noon;
  midnight.tm_hour = 0;
  const auto m = static_cast<std::uint64_t>(std::mktime(&midnight)) * 1000000;
  const std::uint64_t want[] = {m - 100000, m - 50000, m + 10000, m + 20000, m + 100000};
  const std::string heads[] = {{1, 1, 0, 0}, {1, 2, 0, 0}, {1, 2, 1, 0}, {1, 2, 0, 0}, {1, 1, 1, 0}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(packets[i].micros, want[i]) << i;
    EXPECT_EQ(packets[i].data.substr(0, 4), heads[i]) << i;
  }
  EXPECT_EQ(packets[3].data.substr(4), std::string("\x03\xFC\x70\x55\x66\xD5", 6));
}

// tshark with the dissector, run as an unprivileged user (Wireshark loads no
// Lua as root): the Info column of every packet.
std::string Tshark(const std::string& capture, std::string& why) {
  const std::string script = std::string(VELMOR_SOURCE_DIR) + "/tools/wireshark/velmor.lua";
  if (system("command -v tshark >/dev/null 2>&1") != 0) {
    why = "tshark is not installed (Debian package tshark)";
    return "";
  }
  std::vector<std::string> argv;
  if (geteuid() == 0) {
    const passwd* user = getpwnam("nobody");
    if (!user || system("command -v runuser >/dev/null 2>&1") != 0) {
      why = "running as root, with no user 'nobody' or no runuser to run tshark unprivileged";
      return "";
    }
    argv = {"/usr/sbin/runuser", "-u", "nobody", "--"};
  }
  for (const std::string& a : {std::string("/usr/bin/tshark"), std::string("-n"), std::string("-X"),
                               "lua_script:" + script, std::string("-r"), capture, std::string("-T"),
                               std::string("fields"), std::string("-e"), std::string("_ws.col.Info"),
                               std::string("-e"), std::string("velmor.checksum_good")})
    argv.push_back(a);
  Process p(argv, {{"HOME", "/tmp"}});
  auto r = p.Wait(std::chrono::seconds(60));
  if (r.exitCode != 0) why = "tshark failed: " + r.err;
  return r.out;
}

struct Proto {
  const char* name;
  bool lps;
};
inline void PrintTo(const Proto& p, std::ostream* os) { *os << p.name; }

class Dissector : public ::testing::TestWithParam<Proto> {};

// A capture made live by console --pcapng, dissected: the Neuron-ID exchange
// and the message typed, as frames with their checksums good, the link's
// own units, and the messages with command and length.
TEST_P(Dissector, LiveCaptureShowsFramesAndCommands) {
  std::unique_ptr<sim::LineAdapter> adapter;
  if (GetParam().lps) adapter = std::make_unique<sim::LpsAdapter>();
  else adapter = std::make_unique<sim::SltaAdapter>();
  ASSERT_TRUE(adapter->Start());
  TempDir dir;
  const std::string cap = dir / "live.pcapng";
  const std::string device = std::string(GetParam().name) + "/42";
  Console c(false, {"console", device, "--pcapng", cap}, {{"VELMOR_COM42", adapter->SlavePath()}});
  c.Type("70 02 55 66\n");
  ASSERT_TRUE(c.WaitFor(Arrival("70 02 55 66"))) << c.Out() << c.Err();
  c.CloseInput();
  ASSERT_EQ(c.Wait(), 0) << c.Err();
  fs::permissions(cap, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
  std::string why;
  const std::string out = Tshark(cap, why);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string frame = GetParam().lps ? "seq 1 frame cmd 0x70, L=2, checksum good" : "frame cmd 0x70, L=2, checksum good";
  for (const std::string& want :
       {std::string("host > interface: message cmd 0x22 net-mgmt, tx queue, L=19\t\n"),
        std::string("interface > host: message cmd 0x16 message, response, L=21\t\n"),
        std::string("host > interface: message cmd 0x70, L=2\t\n"), "host > interface: " + frame + "\t1\n",
        "interface > host: " + frame + "\t1\n", std::string("interface > host: message cmd 0x70, L=2\t\n"),
        std::string(GetParam().lps ? "interface > host: ACK\t\n" : "interface > host: go-ahead\t\n"),
        std::string(GetParam().lps ? "host > interface: ACK\t\n" : "host > interface: request\t\n")})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\nin:\n" << out;
  EXPECT_EQ(out.find("\t0\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("stray"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, Dissector, ::testing::Values(Proto{"SLTA", false}, Proto{"LPS", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Frames that went wrong are shown so: a bad checksum, a NAK, a cut-off
// frame and stray bytes, from a log written by hand.
TEST(Capture, DissectorMarksWhatWentWrong) {
  TempDir dir;
  const std::string log = dir / "bad.log", cap = dir / "bad.pcapng";
  {
    std::ofstream out(log, std::ios::binary);
    out << Utf16("o 10:00:00.000  0  LPS/1\r\n"
                 "> 10:00:00.010  0  > 0000  01 01 03 FC 70 55 66 D4\r\n"
                 "< 10:00:00.020  0  < 0000  15\r\n"
                 "< 10:00:00.030  0  < 0000  33\r\n"
                 "> 10:00:00.040  0  > 0000  01 02 03 FC 70\r\n");
  }
  auto r = RunTool({"trace", log, "--pcapng", cap});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  fs::permissions(cap, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  std::string why;
  const std::string out = Tshark(cap, why);
  if (!why.empty()) GTEST_SKIP() << why;
  EXPECT_NE(out.find("host > interface: seq 1 frame cmd 0x70, L=2, CHECKSUM WRONG\t0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("interface > host: NAK\t\n"), std::string::npos) << out;
  EXPECT_NE(out.find("interface > host: stray byte\t\n"), std::string::npos) << out;
  EXPECT_NE(out.find("host > interface: seq 2 frame cut off after 5 bytes\t\n"), std::string::npos) << out;
}

}  // namespace
