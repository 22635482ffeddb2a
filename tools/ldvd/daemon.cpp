// daemon.cpp - ldvd's event loop; see daemon.h and ldvd(8).
//
// One thread runs the loop (epoll): the listening sockets, the clients, the
// control socket, the signals and every time limit (epoll_wait's time-out;
// no timer ticks while nothing is due). The library tells of arrivals
// through a callback per interface, which only marks the interface and
// wakes the loop by an eventfd; the loop itself reads the messages. Opening
// and closing an interface blocks (the Neuron-ID query, the library's
// pauses), so each runs on a short-lived thread of its own that hands its
// result back through a second eventfd.
#include "daemon.h"

#include <velmor/ldv.hpp>
#include <vplat/settings.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json_out.h"
#include "log.h"
#include "mqtt.h"
#include "net/wire.h"
#include "tls.h"
#include "tokens.h"

namespace ldvd {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// How long a client's message waits between tries while the interface's
// transmit queue is full.
constexpr Ms kRetryWrite{2};
// A wait for a full interface that lasts this long is logged.
constexpr Ms kLongWait{1000};
// The kernel's send buffer of a client socket: small, so that the
// daemon's own queue (--client-queue) is what decides a cut-off.
constexpr int kClientSendBuffer = 8 * 1024;
// Work done for one client or interface before the loop turns to others.
constexpr int kFramesPerTurn = 64;
constexpr int kArrivalsPerTurn = 256;

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogLine("", format, args);
  va_end(args);
}

std::string Errno(int e) { return std::strerror(e); }

std::string CommandOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name.empty() ? "?" : name;
}

std::string UserName(uid_t uid) {
  char buf[1024];
  passwd pw{}, *found = nullptr;
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return pw.pw_name;
  return std::to_string(uid);
}

std::string HexId(const std::uint8_t* id) {
  char text[20];
  std::snprintf(text, sizeof text, "%02X %02X %02X %02X %02X %02X", id[0], id[1], id[2], id[3], id[4], id[5]);
  return text;
}

// A UTF-8 text cut to at most `max` bytes at a character boundary.
std::string CutUtf8(std::string s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (std::uint8_t(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

struct Frame {
  std::uint8_t bytes[NET_MAX_FRAME];
  std::size_t size = 0;
};

Frame Encode(const sNetFrame& f) {
  Frame out;
  out.size = NetEncode(f, out.bytes, sizeof out.bytes);
  return out;
}

Frame StateFrame(std::uint8_t state, const std::string& reason) {
  sNetFrame f;
  f.nType = NET_STATE;
  f.nState = state;
  const std::string text = CutUtf8(reason, NET_MAX_REASON);
  f.szText = text;
  return Encode(f);
}

// What an epoll event belongs to.
struct Watch {
  enum Kind { kListener, kControlListener, kTcpListener, kClient, kSignal, kArrivals, kResults, kBridge } kind;
  void* object = nullptr;
};

struct Interface;

struct Client {
  Watch watch{Watch::kClient, this};
  int fd = -1;
  unsigned id = 0;
  Interface* iface = nullptr;  // after its hello
  cNetDecoder decoder{NET_FROM_CLIENT};
  uid_t uid = 0;
  pid_t pid = 0;
  std::string user;
  // A remote client: its TLS connection, address ("127.0.0.1:40312") and,
  // once its token is accepted, the token's name.
  SSL* ssl = nullptr;
  bool tlsReady = false;
  std::string address, host, token;
  // A refused token: the refusal goes out at refuseAt; nothing is read
  // from the client meanwhile.
  bool refusing = false;
  Clock::time_point refuseAt;
  Clock::time_point connected, lastRx, lastTx;
  // Input read from the socket and not yet taken by the decoder.
  std::uint8_t in[4096];
  std::size_t inSize = 0, inOff = 0;
  bool readable = true;  // edge-triggered: true until a read says EAGAIN
  bool runnable = false; // in the loop's list of work left over
  bool dirty = false;    // in the loop's list of clients to flush
  bool dead = false;
  // Frames for the client, the first of them possibly begun.
  std::deque<std::string> out;
  std::size_t outHead = 0;  // bytes of out.front() already written
  std::size_t queued = 0;   // bytes in `out` not yet written
  std::uint64_t received = 0, sent = 0, dropped = 0;  // messages to it / from it written / from it dropped
};

struct Interface {
  enum State { kOpening, kOpen, kClosing, kWaiting, kStopped };
  unsigned index = 0;
  InterfaceConfig config;
  int listenFd = -1;
  std::string socketPath;
  dev_t socketDev = 0;
  ino_t socketIno = 0;
  Watch watch{Watch::kListener, this};
  State state = kOpening;
  bool everOpened = false;
  bool firstAttempt = true;
  bool downToldClients = false;  // clients were told of a device error (or the hello said so)
  std::string failure;           // why it is not open, as logged
  Clock::time_point since, reopenAt;
  std::thread worker;
  bool workerBusy = false;
  std::int32_t handle = -1;
  std::uint16_t maxMessage = 273;
  std::uint8_t neuronId[6] = {};
  std::string description;
  std::vector<Client*> clients;
  bool moreArrivals = false;
  // A client's message the interface refused for a full queue, tried again
  // every kRetryWrite; no client's input is read meanwhile.
  bool blocked = false;
  std::vector<std::uint8_t> pending;
  Client* pendingFrom = nullptr;
  bool pendingBridge = false;  // the pending message came from the MQTT bridge
  Clock::time_point retryAt, blockedSince;
  bool longWaitLogged = false;
  std::uint64_t arrivals = 0, written = 0;
};

// The arrival callbacks: LDV_CALLBACK takes no argument, so each interface
// slot has its own.
std::atomic<std::uint32_t> gArrivalMask{0};
int gArrivalFd = -1;

void Notify(unsigned index) {
  const std::uint32_t bit = 1u << index;
  if ((gArrivalMask.fetch_or(bit) & bit) == 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(gArrivalFd, &one, sizeof one);
  }
}

template <unsigned I>
void LDV_CALL OnArrival() {
  Notify(I);
}

template <unsigned... I>
constexpr std::array<LDV_CALLBACK, sizeof...(I)> MakeCallbacks(std::integer_sequence<unsigned, I...>) {
  return {&OnArrival<I>...};
}
constexpr auto kCallbacks = MakeCallbacks(std::make_integer_sequence<unsigned, kMaxInterfaces>());

// What an opening or closing thread hands back.
struct Result {
  unsigned index = 0;
  bool open = false;  // an open (else a close)
  std::int32_t handle = -1;
  std::uint8_t neuronId[6] = {};
  std::string description;
  pid_t holder = 0;  // a serial port held by another process
  std::string holderCommand, devicePath;
};

// A TCP listener of the remote clients.
struct TcpListener {
  Watch watch{Watch::kTcpListener, this};
  int fd = -1;
};

// The token failures from one host in a row.
struct AuthFailures {
  unsigned count = 0;
};

class Daemon {
 public:
  explicit Daemon(const Settings& settings) : settings_(settings) {}
  ~Daemon();
  int Run();

 private:
  bool Setup();
  bool MakeListener(const std::string& path, int* fd, dev_t* dev, ino_t* ino);
  void Add(int fd, Watch* watch, std::uint32_t events);
  void Loop();
  void HandleSignal();
  void Accept(Interface* iface);
  void AcceptTcp(TcpListener* listener);
  bool SetupRemote();
  void LoadTokens();
  bool Handshake(Client* c);
  bool CheckToken(Client* c, std::string_view token);
  void Refuse(Client* c);
  // recv, or SSL_read for a remote client: bytes, 0 at the end of the
  // stream, -1 with errno (EAGAIN: wait for the next event).
  ssize_t Receive(Client* c, void* buffer, std::size_t size);
  void AcceptControl();
  void Serve(Client* c);
  void HandleFrame(Client* c, const sNetFrame& f);
  void WriteMessage(Client* c, const std::uint8_t* message, std::size_t n);
  void Drop(Client* c, std::size_t n, const std::string& why);
  void RetryPending(Interface* iface);
  void Unblock(Interface* iface);
  void DrainArrivals(Interface* iface);
  void Enqueue(Client* c, const Frame& frame, bool message);
  void Flush(Client* c);
  void CutOff(Client* c);
  void CloseClient(Client* c, const std::string& why, bool quiet = false);
  void SendFinal(Client* c, const Frame& frame);
  void StartOpen(Interface* iface);
  void StartClose(Interface* iface);
  void HandleResults();
  void OnOpened(Interface* iface, const Result& r);
  void DeviceError(Interface* iface, const std::string& why);
  void TellClients(Interface* iface, const Frame& frame);
  void BridgeWrites(Interface* iface);
  void Timers();
  int Timeout();
  std::string StatusJson();
  void Shutdown();
  std::string Who(const Client* c) const;

  const Settings& settings_;
  int epoll_ = -1, signalFd_ = -1, resultFd_ = -1, reserveFd_ = -1;
  int controlFd_ = -1;
  std::string controlPath_;
  dev_t controlDev_ = 0;
  ino_t controlIno_ = 0;
  Watch signalWatch_{Watch::kSignal, nullptr}, arrivalWatch_{Watch::kArrivals, nullptr},
      resultWatch_{Watch::kResults, nullptr}, controlWatch_{Watch::kControlListener, nullptr};
  std::vector<std::unique_ptr<Interface>> ifaces_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<Client*> runnable_, dirty_;
  unsigned nextClientId_ = 1;
  bool stopping_ = false;
  int exitCode_ = 0;
  std::mutex resultMutex_;
  std::deque<Result> results_;
  Clock::time_point now_ = Clock::now();
  // Remote clients (--listen).
  SSL_CTX* tls_ = nullptr;
  std::vector<std::unique_ptr<TcpListener>> tcp_;
  TokenStore tokens_;
  std::map<std::string, AuthFailures> failures_;
  // The MQTT bridge (off unless configured) and its eventfd: messages
  // from the broker wait for an interface.
  std::unique_ptr<MqttBridge> bridge_;
  int bridgeFd_ = -1;
  Watch bridgeWatch_{Watch::kBridge, nullptr};
};

std::string Daemon::Who(const Client* c) const {
  if (!c->address.empty())
    return "client " + std::to_string(c->id) + " (" + (c->token.empty() ? "" : "token " + c->token + ", ") +
           c->address + ")";
  return "client " + std::to_string(c->id) + " (user " + c->user + ", pid " + std::to_string(c->pid) + ")";
}

Daemon::~Daemon() {
  bridge_.reset();
  for (int fd : {epoll_, signalFd_, resultFd_, gArrivalFd, reserveFd_, bridgeFd_})
    if (fd >= 0) close(fd);
  gArrivalFd = -1;
  for (auto& l : tcp_)
    if (l->fd >= 0) close(l->fd);
  SSL_CTX_free(tls_);
}

void Daemon::Add(int fd, Watch* watch, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = watch;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
}

// A listening socket at path: a stale one (no listener) is replaced, a live
// one is an error that names its holder.
bool Daemon::MakeListener(const std::string& path, int* out, dev_t* dev, ino_t* ino) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    Log("socket path %s is too long (at most %zu bytes)", path.c_str(), sizeof addr.sun_path - 1);
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      Log("%s exists and is not a socket; not replaced", path.c_str());
      return false;
    }
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      ucred cred{};
      socklen_t len = sizeof cred;
      getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &cred, &len);
      close(probe);
      Log("%s is in use by process %d (%s): another daemon serves it", path.c_str(), int(cred.pid),
          CommandOf(cred.pid).c_str());
      return false;
    }
    const int e = errno;
    close(probe);
    if (e != ECONNREFUSED) {
      Log("cannot check the socket %s: %s", path.c_str(), Errno(e).c_str());
      return false;
    }
    if (unlink(path.c_str()) != 0) {
      Log("cannot remove the stale socket %s: %s", path.c_str(), Errno(errno).c_str());
      return false;
    }
    Log("%s: stale socket (no daemon behind it) replaced", path.c_str());
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Created 0660 from the start: nobody outside the group connects meanwhile.
  const mode_t old = umask(0117);
  const int bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int e = errno;
  umask(old);
  if (bound != 0) {
    Log("cannot create the socket %s: %s", path.c_str(), Errno(e).c_str());
    close(fd);
    return false;
  }
  *out = fd;  // from here on Shutdown removes it
  if (stat(path.c_str(), &st) == 0) *dev = st.st_dev, *ino = st.st_ino;
  if (settings_.group != "-") {
    char buf[4096];
    group gr{}, *found = nullptr;
    getgrnam_r(settings_.group.c_str(), &gr, buf, sizeof buf, &found);
    if (found == nullptr || chown(path.c_str(), uid_t(-1), gr.gr_gid) != 0) {
      Log("cannot give the socket %s to group %s: %s", path.c_str(), settings_.group.c_str(),
          found ? Errno(errno).c_str() : "no such group");
      return false;
    }
  }
  if (chmod(path.c_str(), 0660) != 0 || listen(fd, 64) != 0) {
    Log("cannot listen on %s: %s", path.c_str(), Errno(errno).c_str());
    return false;
  }
  return true;
}

bool Daemon::Setup() {
  // Enough descriptors for many clients; the reserve one turns clients
  // away cleanly when they run out all the same.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 65536);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  reserveFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (settings_.group != "-") {
    char buf[4096];
    group gr{}, *found = nullptr;
    if (getgrnam_r(settings_.group.c_str(), &gr, buf, sizeof buf, &found) != 0 || found == nullptr) {
      Log("the socket group '%s' does not exist: create it (groupadd --system %s), name another with "
          "--socket-group, or give --socket-group - to keep the daemon's own group",
          settings_.group.c_str(), settings_.group.c_str());
      return false;
    }
  }
  struct stat st {};
  if (stat(settings_.socketDir.c_str(), &st) != 0) {
    if (mkdir(settings_.socketDir.c_str(), 0755) != 0) {
      Log("cannot create the socket directory %s: %s", settings_.socketDir.c_str(), Errno(errno).c_str());
      return false;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    Log("the socket directory %s is not a directory", settings_.socketDir.c_str());
    return false;
  }
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  signalFd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  gArrivalFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  resultFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || signalFd_ < 0 || gArrivalFd < 0 || resultFd_ < 0) {
    Log("cannot set up the event loop: %s", Errno(errno).c_str());
    return false;
  }
  Add(signalFd_, &signalWatch_, EPOLLIN);
  Add(gArrivalFd, &arrivalWatch_, EPOLLIN);
  Add(resultFd_, &resultWatch_, EPOLLIN);

  controlPath_ = settings_.socketDir + "/.ldvd";
  if (!MakeListener(controlPath_, &controlFd_, &controlDev_, &controlIno_)) return false;
  Add(controlFd_, &controlWatch_, EPOLLIN);
  for (std::size_t i = 0; i < settings_.interfaces.size(); ++i) {
    auto iface = std::make_unique<Interface>();
    iface->index = unsigned(i);
    iface->config = settings_.interfaces[i];
    iface->maxMessage = std::uint16_t(MaxMessage(iface->config.device));
    iface->socketPath = settings_.socketDir + "/" + iface->config.name;
    iface->since = now_;
    ifaces_.push_back(std::move(iface));
    Interface* p = ifaces_.back().get();
    if (!MakeListener(p->socketPath, &p->listenFd, &p->socketDev, &p->socketIno)) return false;
    Add(p->listenFd, &p->watch, EPOLLIN);
  }
  // The remote listener before the bridge: a start that fails on its files
  // never shows the daemon online at the broker.
  if (!settings_.listen.empty() && !SetupRemote()) return false;
  if (settings_.mqtt.enabled) {
    bridgeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::vector<MqttInterface> list;
    for (auto& i : ifaces_) list.push_back({i->config.name, i->config.device, i->maxMessage});
    std::string error;
    if (bridgeFd_ >= 0) bridge_ = MqttBridge::Start(settings_.mqtt, list, bridgeFd_, &error);
    if (bridge_ == nullptr) {
      Log("mqtt: %s", bridgeFd_ < 0 ? Errno(errno).c_str() : error.c_str());
      return false;
    }
    Add(bridgeFd_, &bridgeWatch_, EPOLLIN);
  }
  return true;
}

// ---- remote clients ---------------------------------------------------------

bool Daemon::SetupRemote() {
  std::string error;
  if (!tokens_.Load(settings_.tokens, &error)) {
    Log("%s", error.c_str());
    return false;
  }
  tls_ = MakeServerContext(settings_.cert, settings_.key, &error);
  if (tls_ == nullptr) {
    Log("%s", error.c_str());
    return false;
  }
  std::vector<ListenAddress> addresses;
  std::vector<int> fds;
  const bool ok = ParseListen(settings_.listen, &addresses, &error) &&
                  std::all_of(addresses.begin(), addresses.end(), [&](const ListenAddress& a) {
                    if (ListenTcp(a, &fds, &error)) return true;
                    if (!a.optional || (errno != EADDRNOTAVAIL && errno != EAFNOSUPPORT)) return false;
                    Log("%s; remote clients on IPv4 only", error.c_str());
                    return true;
                  });
  for (int fd : fds) {
    tcp_.push_back(std::make_unique<TcpListener>());
    tcp_.back()->fd = fd;
    Add(fd, &tcp_.back()->watch, EPOLLIN);
  }
  if (!ok) {
    Log("%s", error.c_str());
    return false;
  }
  Log("remote clients on %s (TLS; %zu token%s from %s; failures delayed from %u ms)", settings_.listen.c_str(),
      tokens_.Entries().size(), tokens_.Entries().size() == 1 ? "" : "s", settings_.tokens.c_str(),
      settings_.authDelayMs);
  return true;
}

void Daemon::LoadTokens() {
  std::string error;
  // A file that cannot be read admits nobody: a token removed from it must
  // not stay valid.
  if (!tokens_.Load(settings_.tokens, &error))
    Log("%s; no remote client is admitted until it reads", error.c_str());
  else
    Log("tokens read again from %s: %zu token%s", settings_.tokens.c_str(), tokens_.Entries().size(),
        tokens_.Entries().size() == 1 ? "" : "s");
}

void Daemon::AcceptTcp(TcpListener* listener) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = accept4(listener->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        close(reserveFd_);
        const int spare = accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (spare >= 0) close(spare), Log("a remote client was turned away: no descriptor left");
        reserveFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (spare < 0) return;
        continue;
      }
      return;
    }
    const int sndbuf = kClientSendBuffer, on = 1;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SSL* ssl = SSL_new(tls_);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
      SSL_free(ssl);
      close(fd);
      Log("a remote client was turned away: %s", "cannot set up its TLS");
      continue;
    }
    SSL_set_accept_state(ssl);
    auto c = std::make_unique<Client>();
    c->fd = fd;
    c->ssl = ssl;
    c->id = nextClientId_++;
    c->address = AddressText(peer);
    c->host = c->address.substr(0, c->address.rfind(':'));
    c->connected = c->lastRx = c->lastTx = now_;
    Add(fd, &c->watch, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
    Log("%s connected", Who(c.get()).c_str());
    c->runnable = true;
    runnable_.push_back(c.get());
    clients_.push_back(std::move(c));
  }
}

// One step of a remote client's handshake: true once it is complete.
bool Daemon::Handshake(Client* c) {
  switch (TlsHandshake(c->ssl)) {
    case TlsIo::kDone:
      c->tlsReady = true;
      c->lastRx = now_;
      return true;
    case TlsIo::kWantRead:
    case TlsIo::kWantWrite:
      return false;  // the next event of its socket goes on
    case TlsIo::kClosed:
    case TlsIo::kFailed:
      CloseClient(c, "TLS handshake failed: " + TlsReason());
      return false;
  }
  return false;
}

ssize_t Daemon::Receive(Client* c, void* buffer, std::size_t size) {
  if (c->ssl == nullptr) return recv(c->fd, buffer, size, 0);
  std::size_t n = 0;
  switch (TlsRead(c->ssl, buffer, size, &n)) {
    case TlsIo::kDone:
      return ssize_t(n);
    case TlsIo::kWantRead:
    case TlsIo::kWantWrite:
      errno = EAGAIN;
      return -1;
    case TlsIo::kClosed:
      return 0;
    case TlsIo::kFailed:
      break;
  }
  errno = EPROTO;
  return -1;
}

// A remote client's token: true when it is one of the file's. A failure
// answers after a delay that doubles with each failure from the same host
// in a row; a success forgets them.
bool Daemon::CheckToken(Client* c, std::string_view token) {
  const std::string name = tokens_.Check(std::string(token));
  if (!name.empty()) {
    c->token = name;
    failures_.erase(c->host);
    Log("%s: token accepted", Who(c).c_str());
    return true;
  }
  AuthFailures& f = failures_[c->host];
  const unsigned shift = std::min(f.count, 15u);
  const unsigned long long delay =
      std::min<unsigned long long>(static_cast<unsigned long long>(settings_.authDelayMs) << shift, kMaxAuthDelayMs);
  ++f.count;
  Log("%s: TOKEN REFUSED (%s); failure %u in a row from %s, answered after %llu ms", Who(c).c_str(),
      token.empty() ? "no token" : "not a token of the file", f.count, c->host.c_str(), delay);
  c->refusing = true;
  c->refuseAt = now_ + Ms(delay);
  return false;
}

void Daemon::Refuse(Client* c) {
  sNetFrame r;
  r.nType = NET_REFUSED;
  r.nCode = NET_REFUSED_TOKEN;
  r.szText = "TOKEN REFUSED";
  SendFinal(c, Encode(r));
  CloseClient(c, "", true);
}

int Daemon::Run() {
  if (!Setup()) {
    Shutdown();
    return 1;
  }
  // Every socket listens: a service manager that started ldvd (Type=notify,
  // NOTIFY_SOCKET set) may start its clients now. Without NOTIFY_SOCKET this
  // does nothing.
  if (const int r = sd_notify(0, "READY=1"); r < 0) Log("cannot tell the service manager it is ready: %s", Errno(-r).c_str());
  Log("serving %zu interface%s in %s (group %s, client queue %zu bytes, reopen every %u ms)", ifaces_.size(),
      ifaces_.size() == 1 ? "" : "s", settings_.socketDir.c_str(), settings_.group.c_str(), settings_.clientQueue,
      settings_.reopenMs);
  for (auto& iface : ifaces_) StartOpen(iface.get());
  Loop();
  sd_notify(0, "STOPPING=1");
  Shutdown();
  return exitCode_;
}

// ---- opening and closing, on threads of their own ---------------------------

void Daemon::StartOpen(Interface* iface) {
  iface->state = Interface::kOpening;
  iface->workerBusy = true;
  const unsigned index = iface->index;
  const std::string device = iface->config.device;
  const unsigned port = iface->config.port;
  iface->worker = std::thread([this, index, device, port] {
    Result r;
    r.index = index;
    r.open = true;
    r.handle = ldv_openex(velmor::to_utf16(device).c_str());
    if (r.handle >= 0) {
      ldv_register(r.handle, kCallbacks[index]);
      ldv_neuronIDex(r.handle, r.neuronId);
      const LDVCHAR* text = ldv_get_versionex(r.handle);
      if (text != nullptr) r.description = velmor::to_utf8(text);
    } else if (port != 0) {
      DWORD pid = 0;
      char command[64] = {};
      if (PlatGetComPortHolder(port, &pid, command, sizeof command) && pid_t(pid) != getpid()) {
        r.holder = pid_t(pid);
        r.holderCommand = command;
      }
    }
    if (port != 0) {
      char path[4096] = {};
      PlatGetComPort(port, path, sizeof path, nullptr);
      r.devicePath = path;
    }
    {
      std::lock_guard<std::mutex> lock(resultMutex_);
      results_.push_back(std::move(r));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(resultFd_, &one, sizeof one);
  });
}

void Daemon::StartClose(Interface* iface) {
  iface->state = Interface::kClosing;
  iface->workerBusy = true;
  const std::int32_t handle = iface->handle;
  const unsigned index = iface->index;
  iface->handle = -1;
  iface->worker = std::thread([this, handle, index] {
    ldv_close(handle);
    Result r;
    r.index = index;
    {
      std::lock_guard<std::mutex> lock(resultMutex_);
      results_.push_back(std::move(r));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(resultFd_, &one, sizeof one);
  });
}

void Daemon::HandleResults() {
  std::uint64_t count;
  [[maybe_unused]] ssize_t n = read(resultFd_, &count, sizeof count);
  std::deque<Result> results;
  {
    std::lock_guard<std::mutex> lock(resultMutex_);
    results.swap(results_);
  }
  for (Result& r : results) {
    Interface* iface = ifaces_[r.index].get();
    if (iface->worker.joinable()) iface->worker.join();
    iface->workerBusy = false;
    if (!r.open) {
      // Closed after a device error: the next try after the interval.
      iface->state = Interface::kWaiting;
      iface->reopenAt = now_ + Ms(settings_.reopenMs);
      continue;
    }
    if (stopping_) {
      if (r.handle >= 0) ldv_close(r.handle);
      iface->state = Interface::kStopped;
      continue;
    }
    if (r.handle >= 0) {
      OnOpened(iface, r);
      continue;
    }
    const std::string where = iface->config.device + (r.devicePath.empty() ? "" : " (" + r.devicePath + ")");
    std::string why = r.holder != 0 ? "is in use by process " + std::to_string(r.holder) + " (" + r.holderCommand + ")"
                                    : "did not open";
    if (iface->firstAttempt && r.holder != 0) {
      Log("%s: %s %s; ldvd does not start", iface->config.name.c_str(), where.c_str(), why.c_str());
      exitCode_ = 1;
      stopping_ = true;
      return;
    }
    iface->firstAttempt = false;
    if (why != iface->failure) {
      Log("%s: %s %s; trying again every %u ms", iface->config.name.c_str(), where.c_str(), why.c_str(),
          settings_.reopenMs);
      iface->failure = why;
      iface->since = now_;
      if (bridge_) bridge_->State(iface->index, MqttState::kReopening, "", nullptr);
    }
    iface->state = Interface::kWaiting;
    iface->reopenAt = now_ + Ms(settings_.reopenMs);
  }
}

void Daemon::OnOpened(Interface* iface, const Result& r) {
  iface->handle = r.handle;
  iface->state = Interface::kOpen;
  iface->since = now_;
  std::memcpy(iface->neuronId, r.neuronId, 6);
  iface->description = CutUtf8(r.description, NET_MAX_DESCRIPTION);
  iface->failure.clear();
  const bool again = iface->everOpened || !iface->firstAttempt;
  Log("%s: %s %s (Neuron ID %s): %s", iface->config.name.c_str(), iface->config.device.c_str(),
      again ? "open again" : "open", HexId(iface->neuronId).c_str(), iface->description.c_str());
  iface->everOpened = true;
  iface->firstAttempt = false;
  if (bridge_) bridge_->State(iface->index, MqttState::kOpen, iface->description, iface->neuronId);
  if (iface->downToldClients) TellClients(iface, StateFrame(NET_STATE_REOPENED, "REOPENED"));
  iface->downToldClients = false;
  // Messages that came before the callback was set wait in the library.
  DrainArrivals(iface);
}

void Daemon::DeviceError(Interface* iface, const std::string& why) {
  if (iface->state != Interface::kOpen) return;
  Log("%s: %s: device error (%s); %zu client%s told; reopening every %u ms", iface->config.name.c_str(),
      iface->config.device.c_str(), why.c_str(), iface->clients.size(), iface->clients.size() == 1 ? "" : "s",
      settings_.reopenMs);
  iface->failure = "device error (" + why + ")";
  iface->since = now_;
  iface->moreArrivals = false;
  if (bridge_) bridge_->State(iface->index, MqttState::kDeviceError, "", nullptr);
  if (iface->blocked) {
    if (iface->pendingFrom != nullptr) Drop(iface->pendingFrom, iface->pending.size(), "the interface failed");
    if (iface->pendingBridge) bridge_->NotWritten(iface->index, iface->pending, "the interface failed");
    iface->blocked = false;
    iface->pending.clear();
    iface->pendingFrom = nullptr;
    iface->pendingBridge = false;
    for (Client* c : iface->clients)
      if (!c->runnable) c->runnable = true, runnable_.push_back(c);
  }
  TellClients(iface, StateFrame(NET_STATE_DEVICE_ERROR, "DEVICE ERROR"));
  iface->downToldClients = true;
  StartClose(iface);
}

void Daemon::TellClients(Interface* iface, const Frame& frame) {
  for (Client* c : std::vector<Client*>(iface->clients)) Enqueue(c, frame, false);
}

// ---- arrivals ---------------------------------------------------------------

void Daemon::DrainArrivals(Interface* iface) {
  iface->moreArrivals = false;
  for (int n = 0; iface->state == Interface::kOpen; ++n) {
    if (n == kArrivalsPerTurn) {
      iface->moreArrivals = true;
      return;
    }
    std::uint8_t buf[NET_MAX_MESSAGE];
    const std::int32_t rc = ldv_read(iface->handle, buf, sizeof buf);
    if (rc == LDV_NO_MESSAGE) return;
    if (rc != LDV_OK) {
      DeviceError(iface, rc == LDV_DEVICE_ERROR ? "READ FAILED" : "READ RESULT " + std::to_string(rc));
      return;
    }
    ++iface->arrivals;
    if (bridge_) bridge_->Arrival(iface->index, buf, std::size_t(buf[1]) + 2);
    sNetFrame f;
    f.nType = NET_MESSAGE;
    f.pMessage = buf;
    f.nMessage = std::size_t(buf[1]) + 2;
    const Frame frame = Encode(f);
    for (Client* c : std::vector<Client*>(iface->clients)) {
      Enqueue(c, frame, true);
      if (!c->dead) ++c->received;
    }
  }
}

// ---- clients -----------------------------------------------------------------

void Daemon::Accept(Interface* iface) {
  for (;;) {
    ucred cred{};
    socklen_t len = sizeof cred;
    const int fd = accept4(iface ? iface->listenFd : controlFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: take the waiting client with the reserve one
        // and turn it away, rather than leave the listener ready for ever.
        close(reserveFd_);
        const int spare = accept4(iface ? iface->listenFd : controlFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (spare >= 0) {
          sNetFrame f;
          f.nType = NET_REFUSED;
          f.nCode = NET_REFUSED_BUSY;
          f.szText = "TOO MANY CLIENTS";
          const Frame frame = Encode(f);
          if (iface != nullptr) {
            [[maybe_unused]] ssize_t n = send(spare, frame.bytes, frame.size, MSG_NOSIGNAL | MSG_DONTWAIT);
          }
          close(spare);
          Log("a client was turned away: no descriptor left");
        }
        reserveFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (spare < 0) return;  // still none: the next turn tries again
        continue;
      }
      return;  // EAGAIN, or a client that went away before we took it
    }
    if (iface == nullptr) {
      // The control socket: the status as one JSON document, then close.
      // A send buffer that takes it whole, so that the loop never waits for
      // a reader of the status.
      const std::string text = StatusJson();
      const int size = int(std::min<std::size_t>(text.size() + 4096, 16u << 20));
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      [[maybe_unused]] ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      close(fd);
      continue;
    }
    getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
    const int sndbuf = kClientSendBuffer;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    auto c = std::make_unique<Client>();
    c->fd = fd;
    c->id = nextClientId_++;
    c->uid = cred.uid;
    c->pid = cred.pid;
    c->user = UserName(cred.uid);
    c->connected = c->lastRx = c->lastTx = now_;
    Add(fd, &c->watch, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
    Log("%s: %s connected", iface->config.name.c_str(), Who(c.get()).c_str());
    c->runnable = true;
    runnable_.push_back(c.get());
    clients_.push_back(std::move(c));
  }
}

// Reads and acts on the client's frames until it has nothing more, its
// interface holds the input, or its turn is over.
void Daemon::Serve(Client* c) {
  c->runnable = false;
  if (c->ssl != nullptr && !c->tlsReady && !Handshake(c)) return;
  for (int frames = 0; !c->dead;) {
    if (c->refusing) return;  // Timers answers it
    if (c->iface != nullptr && c->iface->blocked) return;  // Unblock serves it again
    if (frames == kFramesPerTurn) {
      c->runnable = true;
      runnable_.push_back(c);
      return;
    }
    sNetFrame f;
    const eNetNext next = c->decoder.Next(&f);
    if (next == NET_FRAME) {
      ++frames;
      HandleFrame(c, f);
      continue;
    }
    if (next == NET_BROKEN) {
      if (c->decoder.RefusedVersion() != 0) {
        sNetFrame r;
        r.nType = NET_REFUSED;
        r.nCode = NET_REFUSED_VERSION;
        r.szText = c->decoder.Reason();
        Log("%s refused: %s", Who(c).c_str(), c->decoder.Reason());
        SendFinal(c, Encode(r));
        CloseClient(c, "", true);
      } else {
        CloseClient(c, c->decoder.Reason());
      }
      return;
    }
    if (c->inOff < c->inSize) {
      c->inOff += c->decoder.Feed(c->in + c->inOff, c->inSize - c->inOff);
      continue;
    }
    if (!c->readable) return;
    const ssize_t n = Receive(c, c->in, sizeof c->in);
    if (n > 0) {
      c->inSize = std::size_t(n);
      c->inOff = 0;
      c->lastRx = now_;
    } else if (n == 0) {
      CloseClient(c, c->decoder.End() == NET_BROKEN ? c->decoder.Reason() : "closed by the client");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      c->readable = false;
    } else if (errno != EINTR) {
      CloseClient(c, c->ssl != nullptr && errno == EPROTO ? "TLS: " + TlsReason() : Errno(errno));
    }
  }
}

void Daemon::HandleFrame(Client* c, const sNetFrame& f) {
  switch (f.nType) {
    case NET_CLIENT_HELLO: {
      Interface* iface = nullptr;
      for (auto& i : ifaces_)
        if (i->config.name == f.szName) iface = i.get();
      if (c->ssl != nullptr && !CheckToken(c, f.szToken)) return;
      if (iface == nullptr) {
        const std::string reason = "NO INTERFACE " + std::string(f.szName);
        Log("%s refused: %s", Who(c).c_str(), reason.c_str());
        sNetFrame r;
        r.nType = NET_REFUSED;
        r.nCode = NET_REFUSED_NO_INTERFACE;
        r.szText = reason;
        SendFinal(c, Encode(r));
        CloseClient(c, "", true);
        return;
      }
      c->iface = iface;
      iface->clients.push_back(c);
      sNetFrame h;
      h.nType = NET_SERVER_HELLO;
      h.nState = iface->state == Interface::kOpen ? NET_STATE_OPEN : NET_STATE_DEVICE_ERROR;
      if (h.nState != NET_STATE_OPEN) iface->downToldClients = true;
      h.nMaxMessage = iface->maxMessage;
      std::memcpy(h.NeuronId, iface->neuronId, 6);
      h.szText = iface->description;
      Enqueue(c, Encode(h), false);
      return;
    }
    case NET_MESSAGE:
      WriteMessage(c, f.pMessage, f.nMessage);
      return;
    default:
      return;  // KEEPALIVE: its bytes already count as a sign of life
  }
}

void Daemon::Drop(Client* c, std::size_t n, const std::string& why) {
  ++c->dropped;
  Log("%s: %s: a message of %zu bytes dropped: %s", c->iface->config.name.c_str(), Who(c).c_str(), n, why.c_str());
}

void Daemon::WriteMessage(Client* c, const std::uint8_t* m, std::size_t n) {
  Interface* iface = c->iface;
  if (iface->state != Interface::kOpen) return Drop(c, n, "the interface is not open");
  if (n > iface->maxMessage)
    return Drop(c, n, "longer than the interface's " + std::to_string(iface->maxMessage) + " bytes");
  if (std::size_t(m[1]) + 2 != n)
    return Drop(c, n, "its length byte says " + std::to_string(std::size_t(m[1]) + 2) + " bytes");
  const std::int32_t rc = ldv_write(iface->handle, m, std::uint32_t(n));
  if (rc == LDV_OK) {
    ++c->sent;
    ++iface->written;
  } else if (rc == LDV_NOT_WRITTEN) {
    iface->blocked = true;
    iface->pending.assign(m, m + n);
    iface->pendingFrom = c;
    iface->blockedSince = now_;
    iface->retryAt = now_ + kRetryWrite;
    iface->longWaitLogged = false;
  } else {
    Drop(c, n, "the interface failed");
    DeviceError(iface, rc == LDV_DEVICE_ERROR ? "WRITE FAILED" : "WRITE RESULT " + std::to_string(rc));
  }
}

void Daemon::RetryPending(Interface* iface) {
  const std::int32_t rc = ldv_write(iface->handle, iface->pending.data(), std::uint32_t(iface->pending.size()));
  if (rc == LDV_OK) {
    if (iface->pendingFrom != nullptr) ++iface->pendingFrom->sent;
    if (iface->pendingBridge) bridge_->Written(iface->index);
    ++iface->written;
    if (iface->longWaitLogged)
      Log("%s: the interface takes messages again after %lld ms", iface->config.name.c_str(),
          static_cast<long long>(std::chrono::duration_cast<Ms>(now_ - iface->blockedSince).count()));
    Unblock(iface);
  } else if (rc == LDV_NOT_WRITTEN) {
    iface->retryAt = now_ + kRetryWrite;
    if (!iface->longWaitLogged && now_ - iface->blockedSince >= kLongWait) {
      iface->longWaitLogged = true;
      Log("%s: the interface's transmit queue has been full for %lld ms; clients' messages wait",
          iface->config.name.c_str(), static_cast<long long>(kLongWait.count()));
    }
  } else {
    DeviceError(iface, rc == LDV_DEVICE_ERROR ? "WRITE FAILED" : "WRITE RESULT " + std::to_string(rc));
  }
}

void Daemon::Unblock(Interface* iface) {
  iface->blocked = false;
  iface->pending.clear();
  iface->pendingFrom = nullptr;
  iface->pendingBridge = false;
  for (Client* c : iface->clients) {
    c->lastRx = std::max(c->lastRx, now_ - Ms(NET_KEEPALIVE_MS));  // its silence was ours
    if (!c->runnable) c->runnable = true, runnable_.push_back(c);
  }
}

void Daemon::Enqueue(Client* c, const Frame& frame, bool message) {
  if (c->dead || frame.size == 0) return;
  if (message && c->queued + frame.size > settings_.clientQueue) return CutOff(c);
  c->out.emplace_back(reinterpret_cast<const char*>(frame.bytes), frame.size);
  c->queued += frame.size;
  c->lastTx = now_;
  if (!c->dirty) c->dirty = true, dirty_.push_back(c);
}

void Daemon::Flush(Client* c) {
  c->dirty = false;
  if (c->ssl != nullptr) {
    if (!c->tlsReady) return;  // the handshake's own bytes go out with it
    // One frame at a time; a partial write keeps the rest (and SSL's
    // record) for the next EPOLLOUT.
    while (!c->dead && !c->out.empty()) {
      const std::string& head = c->out.front();
      std::size_t wrote = 0;
      const TlsIo r = TlsWrite(c->ssl, head.data() + c->outHead, head.size() - c->outHead, &wrote);
      if (r == TlsIo::kWantRead || r == TlsIo::kWantWrite) return;
      if (r != TlsIo::kDone) return CloseClient(c, "TLS: " + TlsReason());
      c->queued -= wrote;
      c->outHead += wrote;
      if (c->outHead == head.size()) c->out.pop_front(), c->outHead = 0;
    }
    return;
  }
  while (!c->dead && !c->out.empty()) {
    iovec iov[64];
    int n = 0;
    std::size_t off = c->outHead;
    for (auto it = c->out.begin(); it != c->out.end() && n < 64; ++it, off = 0)
      iov[n++] = {const_cast<char*>(it->data()) + off, it->size() - off};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = std::size_t(n);
    ssize_t wrote = sendmsg(c->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (wrote < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // EPOLLOUT (edge) calls again
      if (errno == EINTR) continue;
      return CloseClient(c, Errno(errno));
    }
    if (wrote == 0) return;  // nothing taken: the next EPOLLOUT tries again
    c->queued -= std::size_t(wrote);
    while (wrote > 0) {
      const std::size_t left = c->out.front().size() - c->outHead;
      if (std::size_t(wrote) >= left) {
        wrote -= ssize_t(left);
        c->out.pop_front();
        c->outHead = 0;
      } else {
        c->outHead += std::size_t(wrote);
        wrote = 0;
      }
    }
  }
}

// The last frame to a client: after the rest of a frame already begun, in
// one try; whatever does not fit now is not sent.
void Daemon::SendFinal(Client* c, const Frame& frame) {
  if (c->outHead == 0) c->out.clear();
  else c->out.resize(1);
  c->queued = c->out.empty() ? 0 : c->out.front().size() - c->outHead;
  if (frame.size != 0) c->out.emplace_back(reinterpret_cast<const char*>(frame.bytes), frame.size);
  c->queued += frame.size;
  Flush(c);
}


void Daemon::CutOff(Client* c) {
  Log("%s: %s CUT OFF: TOO SLOW (%zu bytes waiting for it)", c->iface->config.name.c_str(), Who(c).c_str(), c->queued);
  SendFinal(c, StateFrame(NET_STATE_CLOSING, "CUT OFF: TOO SLOW"));
  CloseClient(c, "", true);
}

void Daemon::CloseClient(Client* c, const std::string& why, bool quiet) {
  if (c->dead) return;
  if (!quiet) {
    if (c->iface != nullptr) Log("%s: %s gone: %s", c->iface->config.name.c_str(), Who(c).c_str(), why.c_str());
    else Log("%s gone before its hello: %s", Who(c).c_str(), why.c_str());
  }
  c->dead = true;
  if (c->ssl != nullptr) {
    // close_notify in one try, then the connection goes.
    if (c->tlsReady) SSL_shutdown(c->ssl);
    SSL_free(c->ssl);
    c->ssl = nullptr;
  }
  close(c->fd);
  c->fd = -1;
  if (Interface* iface = c->iface) {
    iface->clients.erase(std::remove(iface->clients.begin(), iface->clients.end(), c), iface->clients.end());
    if (iface->pendingFrom == c) iface->pendingFrom = nullptr;  // its message is still written
  }
}

// Messages from the broker, behind the local clients' of this turn, with
// the same handling of a full transmit queue.
void Daemon::BridgeWrites(Interface* iface) {
  std::vector<std::uint8_t> m;
  while (!iface->blocked && bridge_->TakeWrite(iface->index, &m)) {
    if (iface->state != Interface::kOpen) {
      bridge_->NotWritten(iface->index, m, "the interface is not open");
      continue;
    }
    if (m.size() < 2 || m.size() > iface->maxMessage || std::size_t(m[1]) + 2 != m.size()) {
      bridge_->NotWritten(iface->index, m, "malformed");  // (the bridge checks them first)
      continue;
    }
    const std::int32_t rc = ldv_write(iface->handle, m.data(), std::uint32_t(m.size()));
    if (rc == LDV_OK) {
      bridge_->Written(iface->index);
      ++iface->written;
    } else if (rc == LDV_NOT_WRITTEN) {
      iface->blocked = true;
      iface->pending = m;
      iface->pendingFrom = nullptr;
      iface->pendingBridge = true;
      iface->blockedSince = now_;
      iface->retryAt = now_ + kRetryWrite;
      iface->longWaitLogged = false;
    } else {
      bridge_->NotWritten(iface->index, m, "the interface failed");
      DeviceError(iface, rc == LDV_DEVICE_ERROR ? "WRITE FAILED" : "WRITE RESULT " + std::to_string(rc));
    }
  }
}

// ---- time ---------------------------------------------------------------------

void Daemon::Timers() {
  for (auto& iface : ifaces_) {
    if (iface->state == Interface::kWaiting && !stopping_ && now_ >= iface->reopenAt) StartOpen(iface.get());
    if (iface->blocked && now_ >= iface->retryAt) RetryPending(iface.get());
  }
  for (auto& c : clients_) {
    if (c->dead) continue;
    if (c->refusing) {
      if (now_ >= c->refuseAt) Refuse(c.get());
      continue;
    }
    const bool held = c->iface != nullptr && c->iface->blocked;
    if (!held && now_ - c->lastRx >= Ms(NET_DEAD_PEER_MS)) {
      CloseClient(c.get(), "SILENT FOR " + std::to_string(NET_DEAD_PEER_MS / 1000) + " S");
    } else if (c->iface != nullptr && c->queued == 0 && now_ - c->lastTx >= Ms(NET_KEEPALIVE_MS)) {
      sNetFrame k;
      k.nType = NET_KEEPALIVE;
      Enqueue(c.get(), Encode(k), false);
    }
  }
}

int Daemon::Timeout() {
  if (!runnable_.empty() || !dirty_.empty()) return 0;
  for (auto& iface : ifaces_)
    if (iface->moreArrivals) return 0;
  Clock::time_point next = Clock::time_point::max();
  for (auto& iface : ifaces_) {
    if (iface->state == Interface::kWaiting) next = std::min(next, iface->reopenAt);
    if (iface->blocked) next = std::min(next, iface->retryAt);
  }
  for (auto& c : clients_) {
    if (c->dead) continue;
    if (c->refusing) {
      next = std::min(next, c->refuseAt);
      continue;
    }
    next = std::min(next, c->lastRx + Ms(NET_DEAD_PEER_MS));
    if (c->iface != nullptr && c->queued == 0) next = std::min(next, c->lastTx + Ms(NET_KEEPALIVE_MS));
  }
  if (next == Clock::time_point::max()) return -1;
  const auto ms = std::chrono::ceil<Ms>(next - Clock::now()).count();
  return ms <= 0 ? 0 : int(std::min<long long>(ms, 60000));
}

// ---- the loop -----------------------------------------------------------------

void Daemon::HandleSignal() {
  signalfd_siginfo info{};
  while (read(signalFd_, &info, sizeof info) == sizeof info) {
    if (info.ssi_signo == SIGHUP) {
      if (!settings_.listen.empty()) LoadTokens();
      continue;
    }
    if (!stopping_) Log("%s: stopping", strsignal(int(info.ssi_signo)));
    stopping_ = true;
  }
}

void Daemon::Loop() {
  epoll_event events[64];
  while (!stopping_) {
    const int n = epoll_wait(epoll_, events, 64, Timeout());
    now_ = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto* w = static_cast<Watch*>(events[i].data.ptr);
      switch (w->kind) {
        case Watch::kSignal:
          HandleSignal();
          break;
        case Watch::kResults:
          HandleResults();
          break;
        case Watch::kBridge: {
          std::uint64_t count;
          [[maybe_unused]] ssize_t got = read(bridgeFd_, &count, sizeof count);
          break;
        }
        case Watch::kArrivals: {
          std::uint64_t count;
          [[maybe_unused]] ssize_t got = read(gArrivalFd, &count, sizeof count);
          const std::uint32_t mask = gArrivalMask.exchange(0);
          for (auto& iface : ifaces_)
            if (mask & (1u << iface->index)) iface->moreArrivals = true;
          break;
        }
        case Watch::kListener:
          Accept(static_cast<Interface*>(w->object));
          break;
        case Watch::kControlListener:
          Accept(nullptr);
          break;
        case Watch::kTcpListener:
          AcceptTcp(static_cast<TcpListener*>(w->object));
          break;
        case Watch::kClient: {
          auto* c = static_cast<Client*>(w->object);
          if (c->dead) break;
          // A TLS connection may wait for either direction to read or
          // write (its handshake, a record begun).
          if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR) || (c->ssl && (events[i].events & EPOLLOUT))) {
            c->readable = true;
            if (!c->runnable) c->runnable = true, runnable_.push_back(c);
          }
          if ((events[i].events & (EPOLLOUT | (c->ssl ? std::uint32_t(EPOLLIN) : 0u))) && !c->out.empty() && !c->dirty)
            c->dirty = true, dirty_.push_back(c);
          break;
        }
      }
    }
    if (stopping_) break;
    for (auto& iface : ifaces_)
      if (iface->moreArrivals) DrainArrivals(iface.get());
    std::vector<Client*> run;
    run.swap(runnable_);
    for (Client* c : run)
      if (!c->dead) Serve(c);
    Timers();
    if (bridge_)
      for (auto& iface : ifaces_) BridgeWrites(iface.get());
    std::vector<Client*> flush;
    flush.swap(dirty_);
    for (Client* c : flush)
      if (!c->dead) Flush(c);
    if (bridge_) bridge_->EndTurn();
    // Clients closed in this turn: no event of theirs is pending any more.
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [](const auto& c) { return c->dead; }),
                   clients_.end());
    runnable_.erase(std::remove_if(runnable_.begin(), runnable_.end(), [](Client* c) { return c->dead; }),
                    runnable_.end());
    dirty_.erase(std::remove_if(dirty_.begin(), dirty_.end(), [](Client* c) { return c->dead; }), dirty_.end());
  }
}

void Daemon::Shutdown() {
  // The broker hears of the stop first (info "stopped", state "offline").
  if (bridge_) bridge_->Stop();
  // Clients are told why, in one try each.
  const Frame closing = StateFrame(NET_STATE_CLOSING, "DAEMON STOPPING");
  for (auto& c : clients_) {
    if (c->dead) continue;
    if (c->iface != nullptr) SendFinal(c.get(), closing);
    CloseClient(c.get(), "", true);
  }
  clients_.clear();
  // No new client while the interfaces close.
  for (auto& l : tcp_)
    if (l->fd >= 0) close(l->fd), l->fd = -1;
  for (auto& iface : ifaces_)
    if (iface->listenFd >= 0) close(iface->listenFd);
  if (controlFd_ >= 0) close(controlFd_);
  // Opens and closes under way end first; then every open interface closes,
  // all at once (each close pauses).
  for (auto& iface : ifaces_)
    if (iface->worker.joinable()) iface->worker.join();
  {
    std::lock_guard<std::mutex> lock(resultMutex_);
    for (Result& r : results_)
      if (r.open && r.handle >= 0) ldv_close(r.handle);
    results_.clear();
  }
  std::vector<std::thread> closers;
  for (auto& iface : ifaces_)
    if (iface->state == Interface::kOpen && iface->handle >= 0)
      closers.emplace_back([h = iface->handle] { ldv_close(h); });
  for (auto& t : closers) t.join();
  // Only the sockets this daemon made (another may have replaced one).
  const auto remove = [](const std::string& path, dev_t dev, ino_t ino) {
    struct stat st {};
    if (!path.empty() && lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) unlink(path.c_str());
  };
  for (auto& iface : ifaces_)
    if (iface->listenFd >= 0) remove(iface->socketPath, iface->socketDev, iface->socketIno);
  if (controlFd_ >= 0) remove(controlPath_, controlDev_, controlIno_);
  if (!ifaces_.empty() || controlFd_ >= 0) Log("stopped");
  ifaces_.clear();
  controlFd_ = -1;
}

std::string Daemon::StatusJson() {
  using toolcli::Json;
  Json root = Json::object();
  root["pid"] = int(getpid());
  root["socket_dir"] = settings_.socketDir;
  Json list = Json::array();
  for (auto& iface : ifaces_) {
    Json i = Json::object();
    i["name"] = iface->config.name;
    i["device"] = iface->config.device;
    if (!iface->config.path.empty()) i["path"] = iface->config.path;
    static const char* const kStates[] = {"opening", "open", "closing", "waiting to reopen", "stopped"};
    i["state"] = kStates[iface->state];
    i["reason"] = toolcli::StringOrNull(iface->state == Interface::kOpen ? std::string() : iface->failure);
    i["neuron_id"] = iface->everOpened ? Json(HexId(iface->neuronId)) : Json(nullptr);
    i["max_message"] = iface->maxMessage;
    i["messages_in"] = iface->arrivals;
    i["messages_out"] = iface->written;
    i["write_waiting"] = iface->blocked;
    Json clients = Json::array();
    for (Client* c : iface->clients) {
      Json j = Json::object();
      j["id"] = c->id;
      if (c->ssl != nullptr) {
        j["token"] = c->token;
        j["address"] = c->address;
      } else {
        j["user"] = c->user;
        j["uid"] = unsigned(c->uid);
        j["pid"] = int(c->pid);
      }
      j["queue_bytes"] = c->queued;
      j["received"] = c->received;
      j["sent"] = c->sent;
      j["dropped"] = c->dropped;
      j["connected_s"] = std::chrono::duration_cast<std::chrono::seconds>(now_ - c->connected).count();
      clients.push_back(std::move(j));
    }
    i["clients"] = std::move(clients);
    list.push_back(std::move(i));
  }
  root["interfaces"] = std::move(list);
  return root.dump() + "\n";
}

}  // namespace

int RunDaemon(const Settings& settings) {
  // Before any thread starts (the library's threads inherit the mask): the
  // stop signals arrive through the loop's signalfd.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  Daemon daemon(settings);
  return daemon.Run();
}

}  // namespace ldvd
