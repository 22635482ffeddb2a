// SLTA/2 line throughput and host turnaround against the simulated adapter
// with a line of 115200 baud.
//
// messages/s is compared with the bound that the exchange's bytes allow on
// the line at that rate: one exchange is request + go-ahead + frame (L + 4
// bytes), L + 6 bytes of 10 bit times each. The adapter paces both ways (it
// sends its bytes and takes the host's at the line's pace), so neither
// direction can pass the bound. turnaround is the adapter's last byte of a
// unit to the first byte of the host's answer, compared with a bare
// pseudo-terminal echo measured between the batches of the same run, and
// with the message's own time on the line (its frame, L + 4 bytes): the
// host's share of the line's time. Host to adapter the turnaround is the
// adapter's go-ahead to the host's frame, adapter to host its request to the
// host's go-ahead: one per message either way. cpu_us_per_msg is the
// process's CPU time without the simulated adapter's thread.
#include <benchmark/benchmark.h>
#include <velmor/ldv.h>
#include <vplat/hooks.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "api/kinds.h"
#include "conn/connection.h"
#include "trace/trace.h"
#include "bench_common.h"
#include "pty_echo.h"
#include "sim/slta_adapter.h"

namespace {

using namespace std::chrono_literals;

constexpr unsigned kBaud = 115200;
constexpr DWORD kPort = 61;

struct Link {
  Link() {
    InitTraceClock();
    InitHandleTable();
    StartLibrary();
    adapterThread = bench::NewThreadOf([this] { adapter.Start(); });
    PlatSetComPort(kPort, adapter.SlavePath().c_str());
    adapter.SetBaudRate(kBaud);
    ok = ldv_open(u"SLTA/61:115200") == LDV_OK;
    adapter.Model().SetLoopback(false);
    event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ldv_registerevent(0, event);
  }
  sim::SltaAdapter adapter;
  HANDLE event = nullptr;
  bool ok = false;
  pid_t adapterThread = 0;
  // The process's CPU time without the simulated adapter's thread.
  double HostCpu() const { return bench::CpuSeconds() - bench::ThreadCpuSeconds(adapterThread); }
};

Link& TheLink() {
  static Link* link = new Link;  // lives to the end of the process
  return *link;
}

constexpr int kEchoesPerBatch = 20;

// range(0): message bytes (command, L, payload); range(1): 0 host to
// adapter, 1 adapter to host.
void BM_SltaLine(benchmark::State& state) {
  Link& link = TheLink();
  if (!link.ok) {
    state.SkipWithError("no SLTA link");
    return;
  }
  const size_t size = size_t(state.range(0));
  const bool toHost = state.range(1) != 0;
  const int batch = size > 100 ? 10 : 20;
  std::vector<uint8_t> m(size, 0x5A);
  m[0] = 0x70;  // outside 0x10..0x2F: one phase
  m[1] = uint8_t(size - 2);
  const sim::Bytes message(m.begin(), m.end());

  link.adapter.ClearRecord();
  link.adapter.Model().ClearReceived();
  bench::PtyEcho echo;
  if (!echo.ok()) {
    state.SkipWithError("no pseudo-terminal for the echo");
    return;
  }
  size_t total = 0;
  double seconds = 0, cpu = 0;
  std::vector<double> echoes;
  uint8_t buffer[300];
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = link.HostCpu();
    if (toHost) {
      for (int i = 0; i < batch; ++i) link.adapter.SendToHost(message);
      for (int got = 0; got < batch;) {
        if (ldv_read(0, buffer, sizeof buffer) == LDV_OK) {
          ++got;
        } else if (WaitForSingleObject(link.event, 5000) != WAIT_OBJECT_0) {
          state.SkipWithError("message lost");
          return;
        }
      }
    } else {
      for (int i = 0; i < batch; ++i) ldv_write(0, m.data(), uint32_t(m.size()));
      if (!link.adapter.WaitHostMessages(total + batch, 10s)) {
        state.SkipWithError("message lost");
        return;
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += link.HostCpu() - cpu0;
    total += size_t(batch);
    // The line is quiet now: the echo's round trips meet the same load.
    state.PauseTiming();
    const std::vector<double> e = echo.RoundTrips(kEchoesPerBatch);
    echoes.insert(echoes.end(), e.begin(), e.end());
    state.ResumeTiming();
  }
  const double rate = double(total) / seconds;
  const double bound = double(kBaud) / 10.0 / double(size + 4);  // L + 6 = size + 4
  std::vector<double> turns;
  for (const sim::Turnaround& t : link.adapter.Turnarounds()) turns.push_back(double(t.turnaroundUs));
  const double turn50 = bench::Percentile(turns, 0.5), echo50 = bench::Percentile(echoes, 0.5);
  state.counters["msgs_per_s"] = rate;
  state.counters["bound_per_s"] = bound;
  state.counters["ratio"] = rate / bound;
  state.counters["turn_p50_us"] = turn50;
  state.counters["turn_p99_us"] = bench::Percentile(turns, 0.99);
  state.counters["turns"] = double(turns.size());
  state.counters["echo_p50_us"] = echo50;
  state.counters["turn_x_echo"] = echo50 > 0 ? turn50 / echo50 : 0;
  const double frameUs = double(size + 2) * 10.0 / double(kBaud) * 1e6;
  state.counters["host_share"] = turn50 / frameUs;
  state.counters["cpu_us_per_msg"] = total ? cpu * 1e6 / double(total) : 0;
}

BENCHMARK(BM_SltaLine)
    ->Apply(bench::MinMedianMax)
    ->ArgNames({"bytes", "to_host"})
    ->Args({20, 0})
    ->Args({200, 0})
    ->Args({20, 1})
    ->Args({200, 1})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench::AddPlacement();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
