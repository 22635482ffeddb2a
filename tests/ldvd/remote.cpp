// Remote clients of the daemon: NET/HOST:PORT/NAME through the library's
// exports over loopback TCP with TLS, against the real daemon serving the
// simulated native interface (which answers each message with itself).
// The CA and the server's certificate are made when the test runs.
#include <velmor/ldv.h>
#include <vplat/vtext.h>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "ldvd/harness.h"
#include "ldvd/library_read.h"
#include "ldvd/test_pki.h"
#include "support/debug_capture.h"

using namespace ldvdtest;

namespace {

// The open lines of the trace ("VELMOR: o ... -1 TEXT"), as their texts.
std::vector<std::string> OpenFailures(DebugCapture& capture) {
  // `regex_match` needs the whole text to fit and `.` takes no `\r` or `\n`, so one captured text
  // yields at most one entry. The greedy spaces before the group leave the failure text without
  // its column padding.
  static const std::regex line(R"(VELMOR: o \S+ -1 +(.*)\r\n)");
  std::vector<std::string> out;
  std::smatch m;
  // `m` holds iterators into `t`, so the group has to become a string of its own here, before the
  // loop moves to the next text.
  for (const auto& t : capture.Texts())
    if (std::regex_match(t, m, line)) out.push_back(m[1]);
  return out;
}

// Gives each test fresh certificates, a token for alice and a port, but no daemon: a test that
// needs one calls Start(), which also points this process's environment at it. The library calls
// in the test body then act as the client. The daemon is a local of the body, so it ends before
// the fixture's members do.
class Remote : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two authorities, of which the first signs the server. The second signs nothing here;
    // trusting it alone must make the server's certificate fail.
    const auto ca = pki_.Ca("ldvd test CA");
    const auto other = pki_.Ca("some other CA");
    // Addresses only: a DNS name ("localhost") does not match.
    const auto server = pki_.Server(ca, "IP:127.0.0.1,IP:::1");
    // A fatal failure in SetUp keeps gtest from running the test body, so no test starts a daemon
    // on half-written files.
    ASSERT_TRUE(TestPki::WriteCert(ca, Path("ca.pem")) && TestPki::WriteCert(other, Path("other.pem")) &&
                TestPki::WriteCert(server, Path("server.pem")) && TestPki::WriteKey(server, Path("server.key")));
    // The token has to be in the file before Start(), as the daemon reads its tokens when it
    // starts and again on SIGHUP.
    token_ = AddToken("alice");
    port_ = std::to_string(FreeLoopbackPort());
  }
  void TearDown() override {
    // The environment belongs to the process and not to the fixture, so a variable left over would
    // reach the next test. The list has to name each one a test sets, the token file's too.
    for (const char* v : {"VELMOR_LDVD_DIR", "VELMOR_LDVD_CA", "VELMOR_LDVD_TOKEN", "VELMOR_LDVD_TOKEN_FILE"}) unsetenv(v);
  }
  std::string Path(const std::string& name) const { return (tmp_.path() / name).string(); }
  std::string Tokens() const { return Path("ldvd.tokens"); }

  // Runs `ldvd token add` and returns the token it prints, NAME.SECRET, without the newline. A
  // failure is only an EXPECT because ASSERT cannot be used in a function that returns a value.
  std::string AddToken(const std::string& name) {
    const auto r = RunLdvd({"token", "add", name, "--tokens", Tokens()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string t = r.out;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  }

  // Starts the daemon with the local interface and the TLS listener, and returns once the
  // interface is open, so a test can open its handles at once. `authDelay` is in milliseconds; the
  // small default keeps the tests of refused opens quick.
  std::unique_ptr<Daemon> Start(const std::string& authDelay = "5") {
    auto d = std::make_unique<Daemon>(std::vector<std::string>{"lon1=MIP/LON1", "--listen", port_, "--cert",
                                                               Path("server.pem"), "--key", Path("server.key"),
                                                               "--tokens", Tokens(), "--auth-delay", authDelay});
    EXPECT_TRUE(d->WaitLog("lon1: MIP/LON1 open")) << d->Log();
    // The log is read once here, without waiting: the listener's line must be there by the time
    // the interface reports open.
    EXPECT_NE(d->Log().find("remote clients on " + port_), std::string::npos) << d->Log();
    // The directory serves names without a host, such as NET/lon1; the CA and the token serve
    // NET/HOST:PORT names.
    setenv("VELMOR_LDVD_DIR", d->Dir().c_str(), 1);
    setenv("VELMOR_LDVD_CA", Path("ca.pem").c_str(), 1);
    setenv("VELMOR_LDVD_TOKEN", token_.c_str(), 1);
    return d;
  }
  // The port is the daemon's whatever the host, so "localhost" reaches for the same listener under
  // a name its certificate lacks.
  std::u16string RemoteName(const std::string& host = "127.0.0.1") const {
    return vt::FromUtf8("NET/" + host + ":" + port_ + "/lon1");
  }

  TempDir tmp_;
  TestPki pki_;
  // `token_` is the whole token. Its secret starts at 6, after "alice.", which is what the
  // searches through the logs rely on.
  std::string token_, port_;
};

TEST_F(Remote, TokenCommandsKeepOnlyASaltedHashInAPrivateFile) {
  const std::string secret = token_.substr(token_.find('.') + 1);
  EXPECT_EQ(token_.substr(0, 6), "alice.");
  // 32 bytes are 256 bits; at 6 bits a character that takes 42.7, so 43 characters, where padding
  // would make it 44.
  EXPECT_EQ(secret.size(), 43u);  // 32 bytes in base64url, no padding
  EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  const std::string bob = AddToken("bob");
  // Skips "bob." and "alice." to compare the secrets alone; the whole tokens would differ by their
  // names anyway.
  EXPECT_NE(bob.substr(4), token_.substr(6));
  struct stat st {};
  ASSERT_EQ(stat(Tokens().c_str(), &st), 0);
  // The mask drops the file type, which `st_mode` carries beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string file = ReadFileBytes(Tokens());
  EXPECT_EQ(file.find(secret), std::string::npos) << file;
  EXPECT_EQ(RunLdvd({"token", "list", "--tokens", Tokens()}).out, "alice\nbob\n");
  EXPECT_EQ(RunLdvd({"token", "add", "bob", "--tokens", Tokens()}).exitCode, 1);  // exists already
  EXPECT_EQ(RunLdvd({"token", "add", "a.b", "--tokens", Tokens()}).exitCode, 1);  // the dot ends a name
  EXPECT_EQ(RunLdvd({"token", "remove", "bob", "--tokens", Tokens()}).exitCode, 0);
  EXPECT_EQ(RunLdvd({"token", "list", "--tokens", Tokens()}).out, "alice\n");
  // Removing a name that is no longer there is an error, not a silent success.
  EXPECT_EQ(RunLdvd({"token", "remove", "bob", "--tokens", Tokens()}).exitCode, 1);
}

TEST_F(Remote, ListenIsRefusedWithoutCertificateKeyAndTokens) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--listen", "7000", "--cert", Path("server.pem"), "--key", Path("server.key")}, "--listen needs --cert"},
      {{"--listen", "7000", "--key", Path("server.key"), "--tokens", Tokens()}, "--listen needs --cert"},
      {{"--listen", "0", "--cert", Path("server.pem"), "--key", Path("server.key"), "--tokens", Tokens()}, "PORT from 1"},
      {{"--listen", "::1:7000", "--cert", Path("server.pem"), "--key", Path("server.key"), "--tokens", Tokens()},
       "in brackets"},
      {{"--cert", Path("server.pem")}, "belong to --listen"},
      {{"--listen", "7000", "--cert", Path("server.pem"), "--key", Path("server.key"), "--tokens", Path("none")},
       "--tokens " + Path("none") + ": No such file"},
      {{"--auth-delay", "0"}, "--auth-delay needs"},
  };
  for (const Case& c : cases) {
    // These arguments are valid by themselves, so the refusal can come only from what the case
    // appends.
    std::vector<std::string> args = {"--socket-dir", Path("sockets"), "lon1=MIP/LON1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = RunLdvd(args);
    EXPECT_EQ(r.exitCode, 1) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

TEST_F(Remote, RoundTripsAreByteExactBesideALocalClientAndShowInStatus) {
  auto d = Start();
  const int32_t local = ldv_openex(u"NET/lon1");
  ASSERT_GT(local, 0) << d->Log();
  const int32_t remote = ldv_openex(RemoteName().c_str());
  ASSERT_GT(remote, 0) << d->Log();
  EXPECT_NE(vt::ToUtf8(ldv_get_versionex(remote)).find(" : shared lon1 on 127.0.0.1:" + port_), std::string::npos)
      << vt::ToUtf8(ldv_get_versionex(remote));
  std::uint8_t id[6], localId[6];
  // Equal Neuron IDs show that both names lead to the same interface.
  ASSERT_EQ(ldv_neuronIDex(remote, id), LDV_OK);
  ASSERT_EQ(ldv_neuronIDex(local, localId), LDV_OK);
  EXPECT_EQ(Bytes(id, id + 6), Bytes(localId, localId + 6));
  // Each one's writes come back (the interface answers each with itself)
  // to both, in the order written, every byte value on the way.
  std::vector<Bytes> sent;
  for (int i = 0; i < 6; ++i) {
    // Even rounds are written by the remote client, odd ones by the local one. Sizes run 8, 48,
    // 88, 128, 168 and then 257, which is two bytes of header plus 255, the most the length byte
    // can say.
    Bytes m = Numbered(std::uint8_t(i % 2), std::uint32_t(i), i == 5 ? 257 : 8 + 40 * i);
    // Bytes 0 to 6 stay as they are, since they hold the length, sender and number. As 37 is odd,
    // the 250 bytes from 7 to 256 of the longest message all differ.
    for (std::size_t k = 7; k < m.size(); ++k) m[k] = std::uint8_t(k * 37 + i);
    ASSERT_EQ(ldv_write(i % 2 ? local : remote, m.data(), std::uint32_t(m.size())), LDV_OK);
    sent.push_back(m);
    // Both handles are read before the next write, so at most one message is under way and the
    // expected order is never in doubt.
    for (const int32_t h : {remote, local}) {
      Bytes got;
      ASSERT_EQ(ReadOne(h, &got), LDV_OK) << "handle " << h << " message " << i << "\n" << d->Log();
      EXPECT_EQ(got, m) << "handle " << h << " message " << i;
    }
  }
  // Taken while both handles are open, since the status lists connected clients.
  const std::string status = StatusText(d->Dir());
  EXPECT_NE(status.find("\"token\":\"alice\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"address\":\"127.0.0.1:"), std::string::npos) << status;
  const auto text = RunLdvd({"status", "--socket-dir", d->Dir()});
  EXPECT_NE(text.out.find("token alice  address 127.0.0.1:"), std::string::npos) << text.out;
  EXPECT_EQ(ldv_close(remote), LDV_OK);
  EXPECT_EQ(ldv_close(local), LDV_OK);
  EXPECT_TRUE(d->WaitLog("token alice, 127.0.0.1:")) << d->Log();
  // The log names the token, never its secret.
  EXPECT_EQ(d->Stop().err.find(token_.substr(6)), std::string::npos);
}

TEST_F(Remote, ARemoteClientThatNeverReadsIsCutOffWhileALocalOneGetsEverything) {
  auto d = Start();
  const int32_t slow = ldv_openex(RemoteName().c_str());
  ASSERT_GT(slow, 0) << d->Log();
  auto fast = d->Connect("lon1");
  // A frame is 4 bytes of header and 22 of message, so 12000 make 312,000 bytes, far more than the
  // daemon queues for one client.
  constexpr std::uint32_t kCount = 12000;  // about 300 KB of frames
  // Keeps the fast client's own backlog to 32 frames, or 832 bytes, so that it cannot be cut off
  // as well.
  constexpr std::uint32_t kWindow = 32;
  std::uint32_t sent = 0, next = 0;
  while (next < kCount) {
    while (sent < kCount && sent - next < kWindow) ASSERT_TRUE(fast->SendMessage(Numbered(7, sent++, 22)));
    auto f = fast->NextNotKeepalive(20s);
    ASSERT_TRUE(f && f->type == NET_MESSAGE) << "after " << next << ": " << fast->Reason() << "\n" << d->Log();
    ASSERT_EQ(SeqOf(f->message), next) << "lost or out of order";
    ++next;
  }
  // `slow` is not read before this line appears; reading earlier would drain its connection and
  // might let it keep up.
  ASSERT_TRUE(d->WaitLog("CUT OFF: TOO SLOW")) << d->Log();
  const std::string log = d->Log();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\(token alice, 127\.0\.0\.1:\d+\) CUT OFF: TOO SLOW)"))) << log;
  // The slow one reads what was under way, in order, then -3.
  std::uint32_t seen = 0;
  // ReadOne gives LDV_NO_MESSAGE after 20 s of nothing, so a connection that merely went quiet
  // would fail the check below: the library has to report the end.
  int32_t rc;
  Bytes got;
  while ((rc = ReadOne(slow, &got)) == LDV_OK) ASSERT_EQ(SeqOf(got), seen++);
  EXPECT_EQ(rc, LDV_DEVICE_ERROR);
  EXPECT_LT(seen, kCount / 2);
  EXPECT_EQ(ldv_close(slow), LDV_OK);
}

TEST_F(Remote, EachRefusalSaysWhy) {
  auto d = Start();
  const std::string file = Path("token.txt");
  std::ofstream(file) << token_ << "\n";
  // Sets the mode outright, since the one the stream creates the file with depends on the umask.
  chmod(file.c_str(), 0640);
  // The secret with its last character changed (to one it cannot be).
  const std::string wrong = token_.substr(0, token_.size() - 1) + (token_.back() == 'A' ? "B" : "A");
  // The second case joins a name the daemon does not know to alice's real secret. It must read
  // just like a wrong secret, so the answer does not reveal which names exist.
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;  // "" unsets
    std::string host, trace;
  } cases[] = {
      {"wrong secret", {{"VELMOR_LDVD_TOKEN", wrong}}, "127.0.0.1", "TOKEN REFUSED"},
      {"unknown name", {{"VELMOR_LDVD_TOKEN", "mallory" + token_.substr(5)}}, "127.0.0.1", "TOKEN REFUSED"},
      {"no token", {{"VELMOR_LDVD_TOKEN", ""}}, "127.0.0.1", "TOKEN REFUSED"},
      {"token file readable by the group",
       {{"VELMOR_LDVD_TOKEN", ""}, {"VELMOR_LDVD_TOKEN_FILE", file}},
       "127.0.0.1",
       "TOKEN FILE " + file + " IS READABLE BY OTHERS"},
      {"another CA", {{"VELMOR_LDVD_CA", Path("other.pem")}}, "127.0.0.1",
       "SERVER NOT TRUSTED: unable to get local issuer certificate"},
      {"the system's store", {{"VELMOR_LDVD_CA", ""}}, "127.0.0.1",
       "SERVER NOT TRUSTED: unable to get local issuer certificate"},
      {"a name the certificate does not carry", {}, "localhost", "SERVER NOT TRUSTED: hostname mismatch"},
      {"nobody listens", {}, "127.0.0.1:1", "NO DAEMON AT 127.0.0.1:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from settings that work, so it fails only for what it changes and inherits
    // nothing from the case before.
    setenv("VELMOR_LDVD_CA", Path("ca.pem").c_str(), 1);
    setenv("VELMOR_LDVD_TOKEN", token_.c_str(), 1);
    unsetenv("VELMOR_LDVD_TOKEN_FILE");
    for (const auto& [k, v] : c.env)
      if (v.empty()) unsetenv(k.c_str());
      else setenv(k.c_str(), v.c_str(), 1);
    const std::u16string name = c.host.find(':') != std::string::npos
                                    ? vt::FromUtf8("NET/" + c.host + "/lon1")
                                    : RemoteName(c.host);
    // A new capture for each case, in place before tracing is switched on, so the count below
    // covers this one open.
    DebugCapture capture;
    ldv_debugmode(nullptr, LDV_TRACE_DEBUGGER);
    EXPECT_EQ(ldv_openex(name.c_str()), LDV_OPEN_FAILED);
    ldv_debugmode(nullptr, 0);
    const auto lines = OpenFailures(capture);
    // Fatal, because `lines[0]` does not exist when nothing was traced.
    ASSERT_EQ(lines.size(), 1u) << d->Log();
    EXPECT_EQ(lines[0], c.trace);
  }
  // The token file once only its owner reads it.
  chmod(file.c_str(), 0600);
  // With this variable gone, the open below can succeed only through the file, whose trailing
  // newline must not count as part of the token.
  unsetenv("VELMOR_LDVD_TOKEN");
  setenv("VELMOR_LDVD_TOKEN_FILE", file.c_str(), 1);
  setenv("VELMOR_LDVD_CA", Path("ca.pem").c_str(), 1);
  const int32_t h = ldv_openex(RemoteName().c_str());
  EXPECT_GT(h, 0) << d->Log();
  ldv_close(h);

  // A client that speaks no TLS gets no frame: its hello is not taken.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(std::stoi(port_)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The same hello a local client sends: 11 is the length of what follows the 4-byte header (4 for
  // VNET, the version, the name's length, 4 for lon1 and a last byte). Only the missing TLS is
  // wrong with it.
  const Bytes hello = {NET_CLIENT_HELLO, 0, 0, 11, 'V', 'N', 'E', 'T', NET_VERSION, 4, 'l', 'o', 'n', '1', 0};
  // Without MSG_NOSIGNAL, a connection the daemon has already closed could raise SIGPIPE and end
  // the whole test program.
  ASSERT_EQ(send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), ssize_t(hello.size()));
  EXPECT_TRUE(d->WaitLog("TLS handshake failed")) << d->Log();
  std::uint8_t buf[256];
  ssize_t n, total = 0;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) total += n;
  EXPECT_LE(n, 0);  // closed (or reset) by the daemon
  // 0x15 is the record type of a TLS alert, which a server may send before it closes. `total` is
  // tested first because `buf` is unset when nothing came.
  EXPECT_TRUE(total == 0 || buf[0] == 0x15) << "not a TLS alert: " << int(buf[0]);
  close(fd);
  // Stopping first makes this the complete log, with the lines written on the way down.
  const std::string log = d->Stop().err;
  EXPECT_EQ(log.find(token_.substr(6)), std::string::npos);
}

TEST_F(Remote, LdvtoolExplainsEachFailure) {
  auto d = Start();
  const std::string file = Path("token.txt");
  std::ofstream(file) << token_ << "\n";
  // Readable by others but not by the group, the counterpart of the 0640 in the test above.
  chmod(file.c_str(), 0604);
  const std::string name = "NET/127.0.0.1:" + port_ + "/lon1";
  // Port 99999 is above 65535, so that name is refused as malformed, whereas port 1 is well formed
  // and merely has nobody behind it.
  struct Case {
    std::map<std::string, std::string> env;
    std::string device, says;
  } cases[] = {
      {{{"VELMOR_LDVD_CA", Path("other.pem")}}, name,
       "the daemon at 127.0.0.1:" + port_ + " is not trusted: unable to get local issuer certificate"},
      {{}, "NET/localhost:" + port_ + "/lon1", "not trusted: hostname mismatch"},
      {{{"VELMOR_LDVD_TOKEN", ""}, {"VELMOR_LDVD_TOKEN_FILE", file}}, name,
       "the token file " + file + " may be read by its group or others (mode 0604)"},
      {{}, "NET/127.0.0.1:1/lon1", "no daemon ldvd answered at 127.0.0.1:1"},
      {{{"VELMOR_LDVD_TOKEN", ""}}, name, "no token given"},
      {{{"VELMOR_LDVD_TOKEN", "alice.AAAA"}}, name, "is reachable and trusted, but refused the open"},
      {{}, "NET/127.0.0.1:99999/lon1", "is not HOST:PORT/NAME"},
  };
  for (const Case& c : cases) {
    // Working settings first, then the case's own over them. They go to the child process, so this
    // process's environment stays as Start() left it.
    std::map<std::string, std::string> env = {{"VELMOR_LDVD_CA", Path("ca.pem")}, {"VELMOR_LDVD_TOKEN", token_}};
    for (const auto& [k, v] : c.env) env[k] = v;
    tooltest::Process p({tooltest::Ldvtool(), "info", c.device}, env);
    const auto r = p.Wait(30s);
    // The exit code is the same for each case; only the text tells them apart.
    EXPECT_EQ(r.exitCode, 2) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << "wanted: " << c.says << "\ngot: " << r.err;
  }
}

TEST_F(Remote, FailuresFromAHostAreDelayedDoublingUntilASuccess) {
  // A base of 20 ms gives delays of 20, 40 and 80 for three failures in a row.
  auto d = Start("20");
  const std::string wrong = "alice.AAAA";
  setenv("VELMOR_LDVD_TOKEN", wrong.c_str(), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ldv_openex(RemoteName().c_str()), LDV_OPEN_FAILED);
  setenv("VELMOR_LDVD_TOKEN", token_.c_str(), 1);
  // A success in between has to set the count back, so the failure after it is number 1 again and
  // waits 20 ms, not 160.
  const int32_t h = ldv_openex(RemoteName().c_str());
  EXPECT_GT(h, 0) << d->Log();
  ldv_close(h);
  setenv("VELMOR_LDVD_TOKEN", wrong.c_str(), 1);
  EXPECT_EQ(ldv_openex(RemoteName().c_str()), LDV_OPEN_FAILED);
  const std::string log = d->Stop().err;
  static const std::regex failure(R"(failure (\d+) in a row from 127\.0\.0\.1, answered after (\d+) ms)");
  std::vector<std::string> seen;
  // The iterator keeps pointers into `log` and to `failure`, so both have to be named objects that
  // outlive the loop.
  for (std::sregex_iterator it(log.begin(), log.end(), failure), end; it != end; ++it)
    seen.push_back((*it)[1].str() + ":" + (*it)[2].str());
  EXPECT_EQ(seen, (std::vector<std::string>{"1:20", "2:40", "3:80", "1:20"})) << log;
  EXPECT_NE(log.find("token accepted"), std::string::npos);
}

TEST_F(Remote, SighupReadsTheTokensAgain) {
  // Added before the daemon starts, so bob is among the tokens it loads first.
  const std::string bob = AddToken("bob");
  auto d = Start();
  setenv("VELMOR_LDVD_TOKEN", bob.c_str(), 1);
  // Shows that bob's token works beforehand; otherwise the refusal below would prove nothing about
  // reading the file again.
  int32_t h = ldv_openex(RemoteName().c_str());
  ASSERT_GT(h, 0) << d->Log();
  ldv_close(h);
  ASSERT_EQ(RunLdvd({"token", "remove", "bob", "--tokens", Tokens()}).exitCode, 0);
  d->Process().Signal(SIGHUP);
  // The signal is handled in the daemon's own time, and until this line an open could still be
  // judged by the old list. One token is left, alice's.
  ASSERT_TRUE(d->WaitLog("tokens read again from " + Tokens() + ": 1 token")) << d->Log();
  DebugCapture capture;
  ldv_debugmode(nullptr, LDV_TRACE_DEBUGGER);
  EXPECT_EQ(ldv_openex(RemoteName().c_str()), LDV_OPEN_FAILED);
  ldv_debugmode(nullptr, 0);
  EXPECT_EQ(OpenFailures(capture), std::vector<std::string>{"TOKEN REFUSED"});
  // Alice's token still holds.
  setenv("VELMOR_LDVD_TOKEN", token_.c_str(), 1);
  // Reading the file again must drop bob without losing the tokens that stayed in it.
  h = ldv_openex(RemoteName().c_str());
  EXPECT_GT(h, 0) << d->Log();
  ldv_close(h);
}

}  // namespace
