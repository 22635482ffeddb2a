// An LPS line at 115200 baud with the simulated adapter pacing its bytes
// both ways (it sends its own and takes the host's at the line's pace):
// messages per second against the line bound (frame bytes + the ACK byte,
// 10 bit times each) in each direction, and the host's turnaround from the
// last byte of an adapter frame to the first byte of the host's ACK, against
// a bare pseudo-terminal echo measured between the batches of the same run.
// Host to adapter the host's turnaround is the adapter's ACK of one frame to
// the first byte of the host's next: one per message but the batch's first,
// which follows the application's write, not the adapter. host_share is the
// turnaround's median over the message's own time on the line (its frame,
// L + 6 bytes); cpu_us_per_msg is the process's CPU time without the
// simulated adapter's thread.
//
// The library is used in-process through its exports; the port is the slave
// side of the adapter's pseudo-terminal.
#include <benchmark/benchmark.h>

#include <velmor/ldv.h>
#include <vplat/hooks.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "api/kinds.h"
#include "conn/connection.h"
#include "trace/trace.h"
#include "bench_common.h"
#include "pty_echo.h"
#include "sim/lps_adapter.h"

namespace {

using sim::Bytes;
using namespace std::chrono_literals;

constexpr unsigned kBaud = 115200;
constexpr DWORD kPort = 31;
constexpr double kByteSeconds = 10.0 / kBaud;

// One adapter and one open interface for the whole run.
struct Line {
  Line() {
    InitTraceClock();
    InitHandleTable();
    StartLibrary();
    adapter.Model().SetLoopback(false);
    bool started = false;
    adapterThread = bench::NewThreadOf([&] { started = adapter.Start(); });
    if (!started) return;
    PlatSetComPort(kPort, adapter.SlavePath().c_str());
    ok = ldv_open(u"LPS/31:115200") == LDV_OK;
    adapter.SetBaudRate(kBaud);
  }
  ~Line() {
    ldv_close(0);
    adapter.Stop();
  }
  sim::LpsAdapter adapter;
  bool ok = false;
  pid_t adapterThread = 0;
  // The process's CPU time without the simulated adapter's thread.
  double HostCpu() const { return bench::CpuSeconds() - bench::ThreadCpuSeconds(adapterThread); }
};

Line& TheLine() {
  static Line line;
  return line;
}

Bytes Message(std::uint8_t length, unsigned tag) {
  Bytes m = {0x70, length};
  for (unsigned i = 0; i < length; ++i) m.push_back(std::uint8_t(tag + i));
  return m;
}

constexpr int kEchoesPerBatch = 20;

// The turnaround and CPU figures both directions report.
void ReportTurns(benchmark::State& state, std::vector<double>& turns, std::uint8_t length, double cpu,
                 std::uint64_t messages) {
  const double turn50 = bench::Percentile(turns, 0.50);
  state.counters["turn_p50_us"] = turn50;
  state.counters["turn_p99_us"] = bench::Percentile(turns, 0.99);
  state.counters["turns_per_msg"] = messages ? double(turns.size()) / double(messages) : 0;
  state.counters["host_share"] = turn50 / ((double(length) + 6) * kByteSeconds * 1e6);
  state.counters["cpu_us_per_msg"] = messages ? cpu * 1e6 / double(messages) : 0;
}

// The adapter sends, the host acknowledges and the application reads.
void AdapterToHost(benchmark::State& state) {
  Line& line = TheLine();
  if (!line.ok) {
    state.SkipWithError("no LPS line");
    return;
  }
  const auto length = std::uint8_t(state.range(0));
  constexpr unsigned kBatch = 200;
  bench::PtyEcho echo;
  if (!echo.ok()) {
    state.SkipWithError("no pseudo-terminal for the echo");
    return;
  }
  std::vector<double> turnarounds, echoes;
  std::uint64_t messages = 0;
  double seconds = 0, cpu = 0;
  for (auto _ : state) {
    line.adapter.ClearRecord();
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = line.HostCpu();
    for (unsigned i = 0; i < kBatch; ++i) line.adapter.SendToHost(Message(length, i));
    unsigned got = 0;
    std::uint8_t buf[300];
    const auto limit = start + 30s;
    while (got < kBatch && std::chrono::steady_clock::now() < limit) {
      if (ldv_read(0, buf, sizeof buf) == LDV_OK) {
        ++got;
      } else {
        std::this_thread::sleep_for(50us);
      }
    }
    // The last ACK has reached the adapter once it has read every ACK.
    line.adapter.WaitHostBytes(kBatch, 5s);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += line.HostCpu() - cpu0;
    messages += got;
    for (const auto& t : line.adapter.Turnarounds()) turnarounds.push_back(double(t.turnaroundUs));
    // The line is quiet now: the echo's round trips meet the same load.
    state.PauseTiming();
    const std::vector<double> e = echo.RoundTrips(kEchoesPerBatch);
    echoes.insert(echoes.end(), e.begin(), e.end());
    state.ResumeTiming();
  }
  const double bound = 1.0 / ((double(length) + 6 + 1) * kByteSeconds);
  const double rate = double(messages) / seconds;
  state.counters["msgs_per_s"] = rate;
  state.counters["line_bound"] = bound;
  state.counters["of_bound_pct"] = 100.0 * rate / bound;
  const double turn50 = bench::Percentile(turnarounds, 0.50), echo50 = bench::Percentile(echoes, 0.50);
  ReportTurns(state, turnarounds, length, cpu, messages);
  state.counters["turn_p90_us"] = bench::Percentile(turnarounds, 0.90);
  state.counters["turn_max_us"] = bench::Percentile(turnarounds, 1.0);
  state.counters["echo_p50_us"] = echo50;
  state.counters["turn_x_echo"] = echo50 > 0 ? turn50 / echo50 : 0;
  state.counters["resends"] = double(line.adapter.Counters().resends);
}

// The application writes, the host frames and the adapter acknowledges each
// frame once it has come through the line.
void HostToAdapter(benchmark::State& state) {
  Line& line = TheLine();
  if (!line.ok) {
    state.SkipWithError("no LPS line");
    return;
  }
  const auto length = std::uint8_t(state.range(0));
  constexpr unsigned kBatch = 200;
  std::uint64_t messages = 0;
  double seconds = 0, cpu = 0;
  std::vector<double> turnarounds;
  for (auto _ : state) {
    line.adapter.Model().ClearReceived();
    line.adapter.ClearRecord();
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = line.HostCpu();
    for (unsigned i = 0; i < kBatch; ++i) {
      const Bytes m = Message(length, i);
      while (ldv_write(0, m.data(), std::uint32_t(m.size())) != LDV_OK) std::this_thread::sleep_for(50us);
    }
    line.adapter.Model().WaitReceived(kBatch, 30s);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += line.HostCpu() - cpu0;
    messages += line.adapter.Model().ReceivedCount();
    for (const auto& t : line.adapter.Turnarounds()) turnarounds.push_back(double(t.turnaroundUs));
  }
  const double bound = 1.0 / ((double(length) + 6 + 1) * kByteSeconds);
  const double rate = double(messages) / seconds;
  state.counters["msgs_per_s"] = rate;
  state.counters["line_bound"] = bound;
  state.counters["of_bound_pct"] = 100.0 * rate / bound;
  ReportTurns(state, turnarounds, length, cpu, messages);
}

BENCHMARK(AdapterToHost)->Arg(2)->Arg(16)->Arg(64)->Arg(254)->Unit(benchmark::kMillisecond)->Iterations(3)->Apply(bench::MinMedianMax);
BENCHMARK(HostToAdapter)->Arg(2)->Arg(16)->Arg(64)->Arg(254)->Unit(benchmark::kMillisecond)->Iterations(3)->Apply(bench::MinMedianMax);

}  // namespace

int main(int argc, char** argv) {
  bench::AddPlacement();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
