// The sharing daemon's cost: CPU per message fanned out to 8 clients of the
// simulated native interface, CPU while idle with clients connected, and
// CPU while a full interface holds the clients' messages (a slow serial
// line), and the round trip of a library client, local and over loopback
// TLS. The daemon runs as its own process; its CPU is read from
// /proc/PID/task/*/schedstat (nanoseconds on the CPU, all its threads).
#include <velmor/ldv.h>
#include <vplat/vtext.h>

#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/kinds.h"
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

void BM_FanOutTo8(benchmark::State& state) {
  Daemon d({"ni=MIP/LON1"});
  if (!d.WaitLog("ni: MIP/LON1 open")) return state.SkipWithError("no daemon");
  std::vector<std::unique_ptr<RawClient>> readers;
  for (int i = 0; i < 8; ++i) readers.push_back(d.Connect("ni"));
  std::uint64_t messages = 0, cpu = 0;
  for (auto _ : state) {
    constexpr std::uint32_t kBatch = 5000, kWindow = 32;
    const std::uint64_t before = CpuNs(d.Pid());
    std::vector<std::thread> others;
    for (int i = 1; i < 8; ++i)
      others.emplace_back([&, i] {
        for (std::uint32_t k = 0; k < kBatch; ++k)
          if (!readers[i]->NextNotKeepalive()) return;
      });
    std::uint32_t sent = 0, got = 0;
    while (got < kBatch) {
      while (sent < kBatch && sent - got < kWindow) readers[0]->SendMessage(Numbered(1, sent++, 22));
      if (!readers[0]->NextNotKeepalive()) return state.SkipWithError("lost");
      ++got;
    }
    for (auto& t : others) t.join();
    cpu += CpuNs(d.Pid()) - before;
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

// One library client's round trips through the daemon to the simulated
// native interface (which answers each message with itself): p50 and p99
// in microseconds, for NET/ni (local) and NET/127.0.0.1:PORT/ni (TLS).
void BM_LibraryRoundTrip(benchmark::State& state) {
  const bool remote = state.range(0) != 0;
  static const bool started = (InitTraceClock(), InitHandleTable(), StartLibrary(), true);
  (void)started;
  TempDir tmp;
  const auto path = [&](const char* n) { return (tmp.path() / n).string(); };
  TestPki pki;
  const auto ca = pki.Ca("bench CA");
  const auto server = pki.Server(ca, "IP:127.0.0.1");
  TestPki::WriteCert(ca, path("ca.pem"));
  TestPki::WriteCert(server, path("server.pem"));
  TestPki::WriteKey(server, path("server.key"));
  tooltest::Process add({Ldvd(), "token", "add", "bench", "--tokens", path("tokens")});
  std::string token = add.Wait().out;
  while (!token.empty() && token.back() == '\n') token.pop_back();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  const std::string port = std::to_string(ntohs(a.sin_port));
  Daemon d({"ni=MIP/LON1", "--listen", port, "--cert", path("server.pem"), "--key", path("server.key"), "--tokens",
            path("tokens")});
  if (!d.WaitLog("ni: MIP/LON1 open")) return state.SkipWithError("no daemon");
  setenv("VELMOR_LDVD_DIR", d.Dir().c_str(), 1);
  setenv("VELMOR_LDVD_CA", path("ca.pem").c_str(), 1);
  setenv("VELMOR_LDVD_TOKEN", token.c_str(), 1);
  const std::string name = remote ? "NET/127.0.0.1:" + port + "/ni" : "NET/ni";
  const int32_t h = ldv_openex(vt::FromUtf8(name).c_str());
  if (h <= 0) return state.SkipWithError(("cannot open " + name + "\n" + d.Log()).c_str());
  std::vector<double> us;
  const Bytes m = Numbered(1, 0, 22);
  std::uint8_t buf[300];
  for (auto _ : state) {
    for (int i = 0; i < 2000; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (ldv_write(h, m.data(), std::uint32_t(m.size())) != LDV_OK) return state.SkipWithError("write");
      int32_t rc;
      while ((rc = ldv_read(h, buf, sizeof buf)) == LDV_NO_MESSAGE) std::this_thread::yield();
      if (rc != LDV_OK) return state.SkipWithError("read");
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
  }
  ldv_close(h);
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_LibraryRoundTrip)->ArgName("tls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
