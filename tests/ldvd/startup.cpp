// ldvd's start: the command line and the configuration file with the
// messages that say what is wrong, a port held by another process, stale
// and live sockets, the sockets' group and mode, the service manager told
// when every socket listens.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "ldvd/harness.h"
#include "sim/slta_adapter.h"

using namespace ldvdtest;

namespace {

TEST(Startup, BadCommandLinesAndConfigurationsSayWhatIsWrong) {
  TempDir dir;
  const std::string conf = (dir.path() / "ldvd.conf").string();
  std::vector<std::string> many;
  for (int i = 0; i < 32; ++i) many.push_back("i" + std::to_string(i) + "=MIP/LON" + std::to_string(i));
  struct Case {
    std::vector<std::string> args;
    const char* file;  // the configuration file's text, or null for none
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"--config", "/nonexistent/ldvd.conf"}, nullptr, "cannot read the configuration file /nonexistent/ldvd.conf"},
      {{"lon1"}, nullptr, "'lon1' is not NAME=DEVICE (e.g. lon1=SLTA/5:38400)"},
      {{".x=MIP/LON1"}, nullptr, "'.x' is no interface name"},
      {{std::string(33, 'n') + "=MIP/LON1"}, nullptr, "is no interface name: 1 to 32 of"},
      {{"a=NET/lon1"}, nullptr, "'NET/lon1' is a NET/ name"},
      {{"a=FOO/1"}, nullptr, "unknown interface kind 'FOO'"},
      {{"a=SLTA/0"}, nullptr, "'SLTA/0' names no serial port"},
      {{"a=LPS/07"}, nullptr, "'LPS/07' names no serial port"},
      {{"a=SLTA/1:fast"}, nullptr, "the baud rate after ':' is plain decimal digits"},
      {{"a=MIP/"}, nullptr, "'MIP/' names no device"},
      {{"a=LDV/LON1"}, nullptr, "'LDV/LON1' names no stream device: after 'LDV/' come three letters, a digit and a colon"},
      {{"a=SLTA/1", "b=SLTA/1:38400"}, nullptr, "interfaces a and b both name SLTA/1:38400"},
      {{"a=MIP/LON1", "a=MIP/LON2"}, nullptr, "interface 'a' is given twice on the command line"},
      {many, nullptr, "32 interfaces given; one daemon serves at most 31"},
      {{"--reopen-interval", "0", "a=MIP/LON1"}, nullptr, "--reopen-interval needs a number of milliseconds"},
      {{"--client-queue", "64k", "a=MIP/LON1"}, nullptr, "--client-queue needs a number of bytes"},
      {{"--bogus", "a=MIP/LON1"}, nullptr, "unknown argument --bogus"},
      {{"--socket-grup", "x", "a=MIP/LON1"}, nullptr, "did you mean '--socket-group'?"},
      {{"a=MIP/LON1", "--socket-group"}, nullptr, "--socket-group needs a GROUP"},
      {{"--config", conf}, "[lon1]\ndevice = SLTA/1\npath = /dev/ttyUSB0\n", "give either 'device' or 'protocol'"},
      {{"--config", conf}, "[lon1]\ncolour = red\n", "line 2: unknown key 'colour' in [lon1]"},
      {{"--config", conf}, "device = SLTA/1\n", "line 1: 'device' stands before any [NAME] section"},
      {{"--config", conf}, "[lon1]\nprotocol = modbus\npath = /dev/x\n", "protocol 'modbus' is not slta or lps"},
      {{"--config", conf}, "[lon1]\nprotocol = slta\n", "[lon1]: needs 'device', or 'protocol' and 'path'"},
      {{"--config", conf}, "[lon1]\nprotocol = lps\npath = /dev/x\nbaud = 0\n", "baud '0' is no baud rate"},
      {{"--config", conf}, "[lon1]\ndevice = SLTA/1\ndevice = SLTA/2\n", "line 3: 'device' given twice in [lon1]"},
      {{"--config", conf}, "[lon1\n", "line 1: not a key = value line or [NAME]"},
      {{"--config", conf}, "[-x!]\ndevice = SLTA/1\n", "[-x!] is no interface name"},
      {{"--config", conf}, "[a]\ndevice = NET/b\n", "a (" + conf + ":2): 'NET/b' is a NET/ name"},
      {{"--config", conf}, "; nothing\n", "no interface to serve"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(conf);
    if (c.file) std::ofstream(conf) << c.file;
    std::vector<std::string> args = {"--socket-dir", dir.path().string(), "--socket-group", "-"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunLdvd(args);
    EXPECT_EQ(r.exitCode, 1) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << "wanted: " << c.says << "\ngot: " << r.err;
    EXPECT_EQ(std::filesystem::exists(dir.path() / ".ldvd"), false) << c.says;
  }
  // A group that does not exist is named, and nothing is left behind.
  TempDir empty;
  auto r = RunLdvd({"--socket-dir", empty.path().string(), "--socket-group", "no-such-group-ldvd", "a=MIP/LON1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("the socket group 'no-such-group-ldvd' does not exist"), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
}

// The file gives the interfaces; the command line replaces one of them;
// a serial path gets a free COM number of its own.
TEST(Startup, ConfigurationFileAndCommandLineTogether) {
  sim::SltaAdapter adapter;
  ASSERT_TRUE(adapter.Start());
  TempDir dir;
  const std::string conf = (dir.path() / "ldvd.conf").string();
  std::ofstream(conf) << "; shared interfaces\n"
                         "[plant]\n"
                         "protocol = slta\n"
                         "path = " << adapter.SlavePath() << "\n"
                         "baud = 38400\n"
                         "[ni]\n"
                         "device = MIP/LON1\n"
                         "[spare]\n"
                         "device = MIP/LON7\n";
  Daemon d({"--config", conf, "--reopen-interval", "60000", "spare=LDV/LON1:"});
  ASSERT_TRUE(d.WaitLog("plant: SLTA/255:38400 open (Neuron ID 05 01 23 45 67 89)")) << d.Log();
  ASSERT_TRUE(d.WaitLog("spare: LDV/LON1: open")) << d.Log();
  ASSERT_TRUE(d.WaitLog("ni: MIP/LON1 open")) << d.Log();
  const auto s = nlohmann::json::parse(StatusText(d.Dir()));
  ASSERT_EQ(s["interfaces"].size(), 3u);
  EXPECT_EQ(s["interfaces"][0]["path"], adapter.SlavePath());
  EXPECT_EQ(s["interfaces"][2]["device"], "LDV/LON1:");
  // The sockets: mode 0660, the group given.
  struct stat st {};
  ASSERT_EQ(stat(d.Socket("plant").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, getgid());
  auto c = d.Connect("plant");
  ASSERT_TRUE(c->SendMessage({0x70, 0x02, 0x55, 0x66}));
  auto echo = c->NextNotKeepalive();
  ASSERT_TRUE(echo && echo->type == NET_MESSAGE);
}

// A port held by another process is fatal at the start, and the holder is
// named; the first daemon goes on.
TEST(Startup, TwoDaemonsOnOnePortTheSecondExitsAndNamesTheFirst) {
  sim::SltaAdapter adapter;
  ASSERT_TRUE(adapter.Start());
  const std::map<std::string, std::string> env = {{"VELMOR_COM44", adapter.SlavePath()}};
  Daemon first({"lon1=SLTA/44"}, env);
  ASSERT_TRUE(first.WaitLog("lon1: SLTA/44 open")) << first.Log();
  TempDir other;
  std::vector<std::string> args = {"--socket-dir", other.path().string(), "--socket-group", "-", "x=SLTA/44"};
  std::vector<std::string> argv{Ldvd()};
  argv.insert(argv.end(), args.begin(), args.end());
  tooltest::Process second(argv, env);
  auto r = second.Wait(30s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("x: SLTA/44 (" + adapter.SlavePath() + ") is in use by process " +
                       std::to_string(first.Pid()) + " (ldvd); ldvd does not start"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(other.path() / "x"));
  EXPECT_FALSE(std::filesystem::exists(other.path() / ".ldvd"));
  auto c = first.Connect("lon1");
  ASSERT_TRUE(c->SendMessage({0x70, 0x00}));
  auto echo = c->NextNotKeepalive();
  EXPECT_TRUE(echo && echo->type == NET_MESSAGE);
}

// A socket left by a daemon that died is replaced; one that a running
// daemon listens on is not, and the other daemon is named.
TEST(Startup, AStaleSocketIsReplacedALiveOneRefused) {
  TempDir dir;
  const auto stale = (dir.path() / "ni").string();
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);  // the file stays, nobody listens
  }
  std::ofstream(dir.path() / "file") << "not a socket";
  Daemon d({"ni=MIP/LON1"}, {}, dir.path().string());
  ASSERT_TRUE(d.WaitLog("ni: MIP/LON1 open")) << d.Log();
  EXPECT_NE(d.Log().find(stale + ": stale socket (no daemon behind it) replaced"), std::string::npos) << d.Log();
  auto c = d.Connect("ni");

  auto live = RunLdvd({"--socket-dir", dir.path().string(), "--socket-group", "-", "ni=MIP/LON1"});
  EXPECT_EQ(live.exitCode, 1);
  EXPECT_NE(live.err.find("/.ldvd is in use by process " + std::to_string(d.Pid()) + " (ldvd): another daemon serves it"),
            std::string::npos)
      << live.err;
  auto notSocket = RunLdvd({"--socket-dir", dir.path().string(), "--socket-group", "-", "file=MIP/LON1"});
  EXPECT_EQ(notSocket.exitCode, 1);
  // The first daemon's sockets are still there and still its own.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".ldvd"));
  ASSERT_TRUE(c->SendMessage({0x70, 0x00}));
  auto echo = c->NextNotKeepalive();
  EXPECT_TRUE(echo && echo->type == NET_MESSAGE);
  // In a directory of its own, a file in a socket's place is named.
  TempDir second;
  std::ofstream(second.path() / "file") << "not a socket";
  auto file = RunLdvd({"--socket-dir", second.path().string(), "--socket-group", "-", "file=MIP/LON1"});
  EXPECT_EQ(file.exitCode, 1);
  EXPECT_NE(file.err.find(second.path().string() + "/file exists and is not a socket; not replaced"), std::string::npos)
      << file.err;
  EXPECT_EQ(ReadFileBytes(second.path() / "file"), "not a socket");
}

// A service manager's notification socket (NOTIFY_SOCKET): a datagram
// socket in a directory of the test's own.
class NotifySocket {
 public:
  NotifySocket() : path_((dir_.path() / "notify").string()) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path_;
  }
  ~NotifySocket() { close(fd_); }
  const std::string& Path() const { return path_; }
  // The next datagram's text, or nullopt after the time-out.
  std::optional<std::string> Next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, int(timeout.count())) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, std::size_t(n)));
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

// READY=1 comes once, when the control socket and every interface's socket
// already take connections; STOPPING=1 at
// SIGTERM. A daemon that cannot start says nothing of being ready.
TEST(Startup, TellsTheServiceManagerWhenEverySocketListens) {
  NotifySocket notify;
  const std::map<std::string, std::string> env = {{"NOTIFY_SOCKET", notify.Path()}};
  Daemon d({"ni=MIP/LON1", "spare=MIP/LON2"}, env);
  const auto ready = notify.Next(20s);
  ASSERT_TRUE(ready) << d.Log();
  EXPECT_EQ(*ready, "READY=1");
  for (const char* socket : {".ldvd", "ni", "spare"}) {
    RawClient c(d.Socket(socket));
    EXPECT_TRUE(c.Connected()) << socket << " does not listen when READY=1 arrives";
  }
  ASSERT_TRUE(d.WaitLog("ni: MIP/LON1 open")) << d.Log();
  EXPECT_FALSE(notify.Next(0ms)) << "told twice";

  std::vector<std::string> argv{Ldvd(), "--socket-dir", d.Dir(), "--socket-group", "-", "ni=MIP/LON1"};
  tooltest::Process second(argv, env);
  EXPECT_EQ(second.Wait(30s).exitCode, 1);
  EXPECT_FALSE(notify.Next(0ms)) << "a daemon that did not start said it was ready";

  EXPECT_EQ(d.Stop().exitCode, 0);
  const auto stopping = notify.Next(0ms);
  EXPECT_EQ(stopping.value_or("nothing"), "STOPPING=1");
}

TEST(Startup, HelpAndVersion) {
  auto h = RunLdvd({"--help"});
  EXPECT_EQ(h.exitCode, 0);
  EXPECT_NE(h.out.find("usage: ldvd [--config FILE]"), std::string::npos);
  EXPECT_NE(h.out.find("ldvd status [--socket-dir DIR] [--json]"), std::string::npos);
  auto v = RunLdvd({"--version"});
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_EQ(v.out, "ldvd " VELMOR_TEST_VERSION "\n");
}

}  // namespace
