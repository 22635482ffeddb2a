// harness.h - the daemon ldvd as a child process in a socket directory of
// its own, and a raw client of its wire protocol (net/wire.h) on a real
// Unix socket.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/wire.h"
#include "support/temp_dir.h"
#include "tools/tool_process.h"

namespace ldvdtest {

using Bytes = std::vector<std::uint8_t>;

// A loopback TCP port nobody listens on just now (another program may take
// it before the caller does).
inline int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}
using namespace std::chrono_literals;

inline std::string Ldvd() { return tooltest::BinDir() + "/ldvd"; }

// A group the test user is in, for --socket-group.
inline std::string OwnGroup() {
  const group* g = getgrgid(getgid());
  return g ? g->gr_name : "-";
}

// The registry text that makes LDV/LON1: and MIP/LON1 the simulated
// native interfaces (which answer every message at once with itself).
inline constexpr char kNativeRegistry[] =
    "REGEDIT4\n"
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\SimLdv]\n"
    "\"Prefix\"=\"LON\"\n"
    "\"Dll\"=\"libvelmor_simldv.so\"\n"
    "\"Index\"=dword:00000001\n";

// One decoded frame, copied out of the decoder.
struct Frame {
  eNetFrameType type = NET_KEEPALIVE;
  std::uint8_t state = 0, code = 0;
  std::uint16_t maxMessage = 0;
  Bytes message, neuronId;
  std::string text;
};

class RawClient {
 public:
  // Connects to the socket at path; Connected() tells whether it did.
  explicit RawClient(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool SendRaw(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += std::size_t(n);
    }
    return true;
  }
  bool Send(const sNetFrame& f) {
    std::uint8_t buf[NET_MAX_FRAME];
    const std::size_t n = NetEncode(f, buf, sizeof buf);
    return n != 0 && SendRaw(Bytes(buf, buf + n));
  }
  bool Hello(const std::string& name, std::uint8_t version = NET_VERSION) {
    sNetFrame f;
    f.nType = NET_CLIENT_HELLO;
    f.nVersion = version;
    f.szName = name;
    if (version == NET_VERSION) return Send(f);
    // Another version's hello, by hand: the codec writes only its own.
    Bytes b = {NET_CLIENT_HELLO, 0, 0, 0, 'V', 'N', 'E', 'T', version, std::uint8_t(name.size())};
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    b[3] = std::uint8_t(b.size() - 4);
    return SendRaw(b);
  }
  bool SendMessage(const Bytes& m) {
    sNetFrame f;
    f.nType = NET_MESSAGE;
    f.pMessage = m.data();
    f.nMessage = m.size();
    return Send(f);
  }

  // The next frame within the time-out; nullopt at the time-out, at the end
  // of the stream (Ended()) or when it broke (Broken()).
  std::optional<Frame> Next(std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      sNetFrame f;
      const eNetNext r = decoder_.Next(&f);
      if (r == NET_FRAME) return Copy(f);
      if (r == NET_BROKEN) {
        broken_ = true;
        return std::nullopt;
      }
      if (off_ < size_) {
        off_ += decoder_.Feed(buf_ + off_, size_ - off_);
        continue;
      }
      if (ended_ || fd_ < 0) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
      const ssize_t n = recv(fd_, buf_, sizeof buf_, 0);
      if (n <= 0) {
        ended_ = true;
        if (decoder_.End() == NET_BROKEN) broken_ = true;
        return std::nullopt;
      }
      size_ = std::size_t(n);
      off_ = 0;
    }
  }
  // The next frame other than a KEEPALIVE.
  std::optional<Frame> NextNotKeepalive(std::chrono::milliseconds timeout = 10s) {
    for (;;) {
      auto f = Next(timeout);
      if (!f || f->type != NET_KEEPALIVE) return f;
    }
  }
  bool Ended() const { return ended_; }
  bool Broken() const { return broken_; }
  const char* Reason() const { return decoder_.Reason(); }

 private:
  static Frame Copy(const sNetFrame& f) {
    Frame c;
    c.type = f.nType;
    c.state = f.nState;
    c.code = f.nCode;
    c.maxMessage = f.nMaxMessage;
    if (f.pMessage) c.message.assign(f.pMessage, f.pMessage + f.nMessage);
    if (f.nType == NET_SERVER_HELLO) c.neuronId.assign(f.NeuronId, f.NeuronId + 6);
    c.text = std::string(f.szText);
    return c;
  }
  int fd_ = -1;
  cNetDecoder decoder_{NET_FROM_DAEMON};
  std::uint8_t buf_[8192];
  std::size_t size_ = 0, off_ = 0;
  bool ended_ = false, broken_ = false;
};

// ldvd started in a fresh socket directory, stopped (SIGTERM) at the end.
// Its log goes to a file, so that a daemon that logs much never waits for
// the test to read it.
class Daemon {
 public:
  // args: the interfaces and further options; the socket directory and
  // group are added. env: VELMOR_COMn, VELMOR_REGISTRY and the like.
  Daemon(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
         std::string dir = "") {
    dir_ = dir.empty() ? tmp_.path().string() : dir;
    log_ = (tmp_.path() / "ldvd.log").string();
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$LDVD_TEST_LOG\"", Ldvd(),
                                     "--socket-dir", dir_, "--socket-group", OwnGroup()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto all = env;
    if (!all.count("VELMOR_REGISTRY")) all["VELMOR_REGISTRY"] = Registry();
    all["LDVD_TEST_LOG"] = log_;
#if defined(__SANITIZE_THREAD__)
    // What the sanitizer cannot see (tsan.supp says what and why).
    const char* tsan = std::getenv("TSAN_OPTIONS");
    all["TSAN_OPTIONS"] = std::string(tsan ? tsan : "") + ":suppressions=" VELMOR_LDVD_TSAN_SUPPRESSIONS;
#endif
    process_ = std::make_unique<tooltest::Process>(argv, all);
  }
  ~Daemon() { Stop(); }

  const std::string& Dir() const { return dir_; }
  std::string Socket(const std::string& name) const { return dir_ + "/" + name; }
  tooltest::Process& Process() { return *process_; }
  pid_t Pid() const { return process_->Pid(); }

  // Waits for a text in the log.
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (Log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::string Log() const { return ReadFileBytes(log_); }
  // The log after `ms` more.
  std::string LogAfter(std::chrono::milliseconds ms) {
    std::this_thread::sleep_for(ms);
    return Log();
  }

  // A client that has said hello to `name` and got the server's hello.
  std::unique_ptr<RawClient> Connect(const std::string& name, Frame* hello = nullptr) {
    auto c = std::make_unique<RawClient>(Socket(name));
    EXPECT_TRUE(c->Connected()) << Socket(name);
    EXPECT_TRUE(c->Hello(name));
    auto h = c->Next();
    EXPECT_TRUE(h && h->type == NET_SERVER_HELLO) << (h ? int(h->type) : -1) << " " << c->Reason();
    if (hello && h) *hello = *h;
    return c;
  }

  tooltest::Result Stop(int sig = SIGTERM) {
    if (!stopped_) {
      stopped_ = true;
      process_->Signal(sig);
      result_ = process_->Wait(30s);
      result_.err = Log();
      // A sanitizer's report in the daemon fails the test that ran it.
      EXPECT_EQ(result_.err.find("Sanitizer"), std::string::npos) << result_.err;
    }
    return result_;
  }

 private:
  std::string Registry() {
    const std::string path = (tmp_.path() / "native.reg").string();
    std::ofstream(path) << kNativeRegistry;
    return path;
  }
  TempDir tmp_;
  std::string dir_, log_;
  std::unique_ptr<tooltest::Process> process_;
  bool stopped_ = false;
  tooltest::Result result_;
};

// Runs `ldvd ARGS` to its end (for the ones that must not start).
inline tooltest::Result RunLdvd(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv{Ldvd()};
  argv.insert(argv.end(), args.begin(), args.end());
  tooltest::Process p(argv, env);
  return p.Wait(30s);
}

// A message of `size` bytes (command 0x12, L = size - 2) that carries a
// sender and a sequence number.
inline Bytes Numbered(std::uint8_t sender, std::uint32_t seq, std::size_t size = 12) {
  Bytes m(size, 0);
  m[0] = 0x12;
  m[1] = std::uint8_t(size - 2);
  m[2] = sender;
  m[3] = std::uint8_t(seq >> 24), m[4] = std::uint8_t(seq >> 16), m[5] = std::uint8_t(seq >> 8), m[6] = std::uint8_t(seq);
  return m;
}
inline std::uint32_t SeqOf(const Bytes& m) {
  return std::uint32_t(m[3]) << 24 | std::uint32_t(m[4]) << 16 | std::uint32_t(m[5]) << 8 | m[6];
}

}  // namespace ldvdtest

namespace ldvdtest {

// The daemon's status document, straight from its control socket.
inline std::string StatusText(const std::string& dir) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (dir + "/.ldvd").c_str(), sizeof addr.sun_path - 1);
  std::string text;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
  }
  close(fd);
  return text;
}

}  // namespace ldvdtest
