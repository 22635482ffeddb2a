// The sharing daemon's cost: the round-trip latency that NET/ adds over a
// direct open of the same simulated native interface, CPU per message
// fanned out to 8 clients of the simulated native interface with no loss,
// CPU while idle with clients connected, and CPU while a full interface
// holds the clients' messages (a slow serial line); the same round trip
// over loopback TLS (NET/127.0.0.1:PORT/ni). The daemon runs as its
// own process; its CPU is read from /proc/PID/task/*/schedstat
// (nanoseconds on the CPU, all its threads).
//
// BM_NetAddedLatency/1 runs the program and the daemon on one CPU,
// BM_NetAddedLatency/2 on two: the first one or two CPUs this process may
// use, or those of VELMOR_BENCH_CPUS (e.g. "6" and "6,7"); the label names
// them. Each runs three times; figures are min/median/max.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/syscall.h>
#include <velmor/ldv.h>
#include <vplat/win32.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/kinds.h"
#include "bench_common.h"
#include "pingpong.h"
#include "conn/connection.h"
#include "ldvd/harness.h"
#include "ldvd/test_pki.h"
#include "sim/slta_adapter.h"
#include "trace/trace.h"

using namespace ldvdtest;

namespace {

std::uint64_t CpuNs(pid_t pid) {
  std::uint64_t total = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(t.path() / "schedstat");
    std::uint64_t ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

// The event loop's thread alone (the process's main thread).
std::uint64_t LoopCpuNs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
  std::uint64_t ns = 0;
  in >> ns;
  return ns;
}

// ---- the latency NET/ adds -----------------------------------------------------

using Clock = std::chrono::steady_clock;

double Micros(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(double(v.size()) * q))];
}

// The CPUs for a run on `count` of them: VELMOR_BENCH_CPUS's first `count`,
// else the first `count` this process may use.
std::vector<int> Placement(int count) {
  std::vector<int> cpus;
  if (const char* env = std::getenv("VELMOR_BENCH_CPUS"); env && *env) {
    for (const char* p = env; *p;) {
      cpus.push_back(std::atoi(p));
      while (*p && *p != ',') ++p;
      if (*p == ',') ++p;
    }
  } else {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  if (cpus.size() > std::size_t(count)) cpus.resize(std::size_t(count));
  return cpus;
}

using bench::Pinned;

using benchfloor::PingPong;

// A connection through the library's exports, its arrivals signalled by an
// event, as an application waits for them.
class Connection {
 public:
  explicit Connection(const std::u16string& name) : handle_(ldv_openex(name.c_str())) {
    event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (handle_ >= 0) ldv_registerevent(handle_, event_);
    message_[0] = 0x22;  // sent back by the simulated interface
    message_[1] = 18;
    for (int i = 2; i < 20; ++i) message_[i] = std::uint8_t(i);
  }
  ~Connection() {
    if (handle_ >= 0) ldv_close(handle_);
    CloseHandle(event_);
  }
  bool ok() const { return handle_ >= 0; }
  // One round trip in µs, or a negative number when the reply did not come.
  double RoundTrip() {
    const auto t0 = Clock::now();
    if (ldv_write(handle_, message_, sizeof message_) != LDV_OK) return -1;
    std::uint8_t reply[300];
    for (int32_t r; (r = ldv_read(handle_, reply, sizeof reply)) != LDV_OK;)
      if (r != LDV_NO_MESSAGE || WaitForSingleObject(event_, 5000) != WAIT_OBJECT_0) return -1;
    return Micros(t0, Clock::now());
  }

 private:
  int32_t handle_;
  HANDLE event_ = nullptr;
  std::uint8_t message_[20];
};

// A daemon's TLS files: a CA, a certificate for 127.0.0.1, its key and a
// token file with one token, made for this run.
struct TlsFiles {
  TempDir dir;
  std::string ca, cert, key, tokens, token, port;
  TlsFiles() {
    const auto path = [&](const char* n) { return (dir.path() / n).string(); };
    ca = path("ca.pem"), cert = path("server.pem"), key = path("server.key"), tokens = path("tokens");
    TestPki pki;
    const auto authority = pki.Ca("bench CA");
    const auto server = pki.Server(authority, "IP:127.0.0.1");
    TestPki::WriteCert(authority, ca);
    TestPki::WriteCert(server, cert);
    TestPki::WriteKey(server, key);
    tooltest::Process add({Ldvd(), "token", "add", "bench", "--tokens", tokens});
    token = add.Wait().out;
    while (!token.empty() && token.back() == '\n') token.pop_back();
    port = std::to_string(FreeLoopbackPort());
  }
};

// Round trips of a 20-byte message: directly to MIP/SIM1 in this process,
// through NET/ni to the daemon's own MIP/SIM1, and through
// NET/127.0.0.1:PORT/ni (loopback TLS) to a second daemon's, interleaved in blocks with a futex
// ping-pong of the same run. added_p50_us and added_p99_us are NET/'s
// percentiles less the direct ones; tls_added_p50_us and tls_added_p99_us
// the TLS one's less the local NET/ ones; net_p50_x_futex and
// net_p99_x_futex NET/'s percentiles over the ping-pong's.
void BM_NetAddedLatency(benchmark::State& state) {
  const std::vector<int> cpus = Placement(int(state.range(0)));
  if (cpus.size() != std::size_t(state.range(0))) return state.SkipWithError("not enough CPUs");
  Pinned pinned(cpus);
  if (!pinned.ok()) return state.SkipWithError("cannot pin");
  std::string label = "cpus";
  for (int c : cpus) label += " " + std::to_string(c);
  state.SetLabel(label);
  Daemon d({"ni=MIP/SIM1"});
  if (!d.WaitLog("ni: MIP/SIM1 open")) return state.SkipWithError(("no daemon: " + d.Log()).c_str());
  // The TLS client has a daemon of its own (with its own simulated
  // interface), so that neither client sees the other's replies.
  TlsFiles tls;
  Daemon t({"ni=MIP/SIM1", "--listen", tls.port, "--cert", tls.cert, "--key", tls.key, "--tokens", tls.tokens});
  if (!t.WaitLog("ni: MIP/SIM1 open")) return state.SkipWithError(("no TLS daemon: " + t.Log()).c_str());
  setenv("VELMOR_LDVD_DIR", d.Dir().c_str(), 1);
  setenv("VELMOR_LDVD_CA", tls.ca.c_str(), 1);
  setenv("VELMOR_LDVD_TOKEN", tls.token.c_str(), 1);
  // The simulated driver library is in the build's lib/, beside bin/.
  setenv("VELMOR_LIBRARY_PATH", (tooltest::BinDir() + "/../lib").c_str(), 0);
  Connection direct(u"MIP/SIM1"), net(u"NET/ni");
  Connection remote(std::u16string(u"NET/127.0.0.1:") + std::u16string(tls.port.begin(), tls.port.end()) + u"/ni");
  if (!direct.ok()) return state.SkipWithError("cannot open MIP/SIM1");
  if (!net.ok()) return state.SkipWithError(("cannot open NET/ni: " + d.Log()).c_str());
  if (!remote.ok()) return state.SkipWithError(("cannot open NET/127.0.0.1:PORT/ni: " + t.Log()).c_str());
  PingPong floor;
  std::vector<double> directUs, netUs, tlsUs, futexUs;
  for (int warm = 0; warm < 200; ++warm) direct.RoundTrip(), net.RoundTrip(), remote.RoundTrip(), floor.RoundTrip();
  for (auto _ : state) {
    constexpr int kBlocks = 20, kBlock = 250;
    for (int b = 0; b < kBlocks; ++b) {
      for (int i = 0; i < kBlock; ++i) directUs.push_back(direct.RoundTrip());
      for (int i = 0; i < kBlock; ++i) netUs.push_back(net.RoundTrip());
      for (int i = 0; i < kBlock; ++i) tlsUs.push_back(remote.RoundTrip());
      for (int i = 0; i < kBlock; ++i) futexUs.push_back(floor.RoundTrip());
    }
  }
  for (const char* v : {"VELMOR_LDVD_DIR", "VELMOR_LDVD_CA", "VELMOR_LDVD_TOKEN"}) unsetenv(v);
  const auto lost = [](const std::vector<double>& us) {
    return std::any_of(us.begin(), us.end(), [](double v) { return v < 0; });
  };
  if (lost(directUs) || lost(netUs) || lost(tlsUs))
    return state.SkipWithError("a reply did not come");
  const double d50 = Percentile(directUs, 0.5), d99 = Percentile(directUs, 0.99);
  const double n50 = Percentile(netUs, 0.5), n99 = Percentile(netUs, 0.99);
  const double f50 = Percentile(futexUs, 0.5), f99 = Percentile(futexUs, 0.99);
  state.counters["direct_p50_us"] = d50;
  state.counters["direct_p99_us"] = d99;
  state.counters["net_p50_us"] = n50;
  state.counters["net_p99_us"] = n99;
  state.counters["added_p50_us"] = n50 - d50;
  state.counters["added_p99_us"] = n99 - d99;
  state.counters["tls_p50_us"] = Percentile(tlsUs, 0.5);
  state.counters["tls_p99_us"] = Percentile(tlsUs, 0.99);
  state.counters["tls_added_p50_us"] = Percentile(tlsUs, 0.5) - n50;
  state.counters["tls_added_p99_us"] = Percentile(tlsUs, 0.99) - n99;
  state.counters["futex_p50_us"] = f50;
  state.counters["net_p50_x_futex"] = n50 / f50;
  state.counters["net_p99_x_futex"] = n99 / f99;
}
BENCHMARK(BM_NetAddedLatency)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)
    ->Apply(bench::MinMedianMax);

// ---- fan-out and CPU ------------------------------------------------------------

void BM_FanOutTo8(benchmark::State& state) {
  Daemon d({"ni=MIP/LON1"});
  if (!d.WaitLog("ni: MIP/LON1 open")) return state.SkipWithError("no daemon");
  std::vector<std::unique_ptr<RawClient>> readers;
  for (int i = 0; i < 8; ++i) readers.push_back(d.Connect("ni"));
  std::uint64_t messages = 0, cpu = 0;
  for (auto _ : state) {
    constexpr std::uint32_t kBatch = 5000, kWindow = 32;
    const std::uint64_t before = CpuNs(d.Pid());
    // Every reader sees every message, in order: any other count is a loss.
    std::atomic<std::uint64_t> lost{0};
    std::vector<std::thread> others;
    for (int i = 1; i < 8; ++i)
      others.emplace_back([&, i] {
        std::uint32_t k = 0;
        for (; k < kBatch; ++k) {
          auto f = readers[i]->NextNotKeepalive();
          if (!f || f->type != NET_MESSAGE || SeqOf(f->message) != k) break;
        }
        lost += kBatch - k;
      });
    std::uint32_t sent = 0, got = 0;
    while (got < kBatch) {
      while (sent < kBatch && sent - got < kWindow) readers[0]->SendMessage(Numbered(1, sent++, 22));
      if (!readers[0]->NextNotKeepalive()) return state.SkipWithError("lost");
      ++got;
    }
    for (auto& t : others) t.join();
    cpu += CpuNs(d.Pid()) - before;
    if (lost != 0) return state.SkipWithError((std::to_string(lost) + " messages lost").c_str());
    messages += kBatch;
  }
  state.counters["daemon_us_per_msg"] = double(cpu) / 1000.0 / double(messages);
  state.counters["msgs"] = benchmark::Counter(double(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FanOutTo8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

void BM_IdleWith8Clients(benchmark::State& state) {
  Daemon d({"ni=MIP/LON1"});
  if (!d.WaitLog("ni: MIP/LON1 open")) return state.SkipWithError("no daemon");
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(d.Connect("ni"));
  std::uint64_t cpu = 0, wall = 0;
  for (auto _ : state) {
    const std::uint64_t before = CpuNs(d.Pid());
    const auto start = std::chrono::steady_clock::now();
    // Clients answer keepalives, as the library's NET link does.
    sNetFrame k;
    k.nType = NET_KEEPALIVE;
    for (int s = 0; s < 4; ++s) {
      std::this_thread::sleep_for(1s);
      for (auto& c : clients) c->Send(k);
    }
    cpu += CpuNs(d.Pid()) - before;
    wall += std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["daemon_cpu_permille"] = 1000.0 * double(cpu) / double(wall);
}
BENCHMARK(BM_IdleWith8Clients)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_WaitingForAFullInterface(benchmark::State& state) {
  sim::SltaAdapter adapter;
  adapter.SetBaudRate(115200);
  adapter.Start();
  adapter.Model().SetLoopback(false);
  Daemon d({"lon1=SLTA/47:115200"}, {{"VELMOR_COM47", adapter.SlavePath()}});
  if (!d.WaitLog("lon1: SLTA/47:115200 open")) return state.SkipWithError("no daemon");
  auto c = d.Connect("lon1");
  std::uint64_t cpu = 0, wall = 0, loop = 0;
  for (auto _ : state) {
    const std::uint64_t loop0 = LoopCpuNs(d.Pid());
    // 200 x 200 bytes at 115200 baud: about 4 s of line, the library's
    // queue full for most of it.
    const std::size_t before = adapter.HostMessages().size();
    const std::uint64_t cpu0 = CpuNs(d.Pid());
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t s = 0; s < 200; ++s) c->SendMessage(Numbered(1, s, 200));
    sNetFrame k;
    k.nType = NET_KEEPALIVE;
    for (int s = 0; s < 20 && !adapter.WaitHostMessages(before + 200, 1s); ++s) c->Send(k);
    if (!adapter.WaitHostMessages(before + 200, 1ms)) {
      std::string seqs;
      for (const auto& m : adapter.HostMessages()) seqs += std::to_string(m.size() > 7 ? SeqOf(Bytes(m.begin(), m.end())) : 999) + " ";
      state.SkipWithError(("the adapter got " + std::to_string(adapter.HostMessages().size() - before) + " of 200: " + seqs + "\n" +
                           d.Log() + StatusText(d.Dir())).c_str());
      return;
    }
    cpu += CpuNs(d.Pid()) - cpu0;
    loop += LoopCpuNs(d.Pid()) - loop0;
    wall += std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["daemon_cpu_permille"] = 1000.0 * double(cpu) / double(wall);
  state.counters["loop_cpu_permille"] = 1000.0 * double(loop) / double(wall);
}
BENCHMARK(BM_WaitingForAFullInterface)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

// The library is linked in whole (not as libvelmor.so): it is started here
// as the shared object's loading would start it.
int main(int argc, char** argv) {
  InitTraceClock();
  InitHandleTable();
  StartLibrary();
  bench::AddPlacement();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  FreeAllHandles();
  DeleteHandleTable();
  return 0;
}
