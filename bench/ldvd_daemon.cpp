// The sharing daemon's cost: CPU per message fanned out to 8 clients of the
// simulated native interface, CPU while idle with clients connected, and
// CPU while a full interface holds the clients' messages (a slow serial
// line). The daemon runs as its own process; its CPU is read from
// /proc/PID/task/*/schedstat (nanoseconds on the CPU, all its threads).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ldvd/harness.h"
#include "sim/slta_adapter.h"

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

}  // namespace

BENCHMARK_MAIN();
