// The trace's cost.
//   ToFile      serial-byte lines (kind '<', 20 bytes: one line per event)
//               to a log file with the serial bytes on: lines per second and
//               CPU µs per line, beside a plain write(2) of the same number of
//               bytes per line to a file of the same run (the floor of one
//               write per line).
//   ExportOff   with the trace off: ldv_read of an open interface (the
//               simulated native driver) that has no message, and of a closed
//               one (the guard, which traces its refusals), beside the closed
//               one's call with the trace to a file and an empty call through
//               a function pointer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <velmor/ldv.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/kinds.h"
#include "bench_common.h"
#include "conn/connection.h"
#include "sim_native.h"
#include "trace/trace.h"
#include <vplat/hooks.h>

namespace {

using Clock = std::chrono::steady_clock;

std::string TempDir() {
  static std::string dir = [] {
    char name[] = "/tmp/velmor-bench-trace-XXXXXX";
    return std::string(mkdtemp(name) ? name : "/tmp");
  }();
  return dir;
}

std::u16string Utf16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

off_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

constexpr int kBlock = 2000;

void ToFile(benchmark::State& state) {
  const std::string log = TempDir() + "/trace.log", plain = TempDir() + "/plain.log";
  unlink(log.c_str());
  unlink(plain.c_str());
  if (ldv_debugmode_impl(Utf16(log).c_str(), TRACE_FILE | TRACE_SERIAL) != 0) {
    state.SkipWithError("log file not opened");
    return;
  }
  const std::vector<BYTE> bytes(20, 0x5A);
  const int fd = open(plain.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  double traceSeconds = 0, traceCpu = 0, plainSeconds = 0, plainCpu = 0, lines = 0;
  std::vector<char> line;
  for (auto _ : state) {
    const off_t before = FileSize(log);
    double cpu0 = bench::CpuSeconds();
    auto t0 = Clock::now();
    for (int i = 0; i < kBlock; ++i)
      if (TraceSerialBytes()) TraceEvent(LDV_TRACE_SERIAL_IN, 0, bytes.data(), DWORD(bytes.size()));
    traceSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
    traceCpu += bench::CpuSeconds() - cpu0;
    lines += kBlock;
    // The same bytes per line, one write each.
    line.assign(size_t((FileSize(log) - before) / kBlock), 'x');
    cpu0 = bench::CpuSeconds();
    t0 = Clock::now();
    for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(write(fd, line.data(), line.size()));
    plainSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
    plainCpu += bench::CpuSeconds() - cpu0;
  }
  ldv_debugmode_impl(nullptr, 0);
  close(fd);
  state.counters["lines_per_s"] = lines / traceSeconds;
  state.counters["cpu_us_per_line"] = traceCpu * 1e6 / lines;
  state.counters["line_bytes"] = double(line.size());
  state.counters["write_lines_per_s"] = lines / plainSeconds;
  state.counters["write_cpu_us_per_line"] = plainCpu * 1e6 / lines;
  state.counters["x_write"] = plainSeconds / traceSeconds;  // below 1: slower than the writes
  unlink(log.c_str());
  unlink(plain.c_str());
}

__attribute__((noinline)) int32_t Empty(int32_t handle, void* buffer, uint32_t size) {
  benchmark::DoNotOptimize(buffer);
  return handle + int32_t(size);
}
int32_t (*volatile emptyCall)(int32_t, void*, uint32_t) = Empty;

constexpr int kCalls = 100000;

template <class F>
void Time(F&& call, double& seconds, double& cpu) {
  const double cpu0 = bench::CpuSeconds();
  const auto t0 = Clock::now();
  for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(call());
  seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  cpu += bench::CpuSeconds() - cpu0;
}

void ExportOff(benchmark::State& state) {
  const std::string log = TempDir() + "/export.log";
  BYTE buffer[300];
  const int32_t open = ldv_openex(u"LDV/LON1:");
  constexpr int32_t kClosed = 0;  // opened and closed: LDV_NOT_OPEN
  if (open <= 0 || ldv_open(u"LDV/LON1:") != LDV_OK || ldv_close(0) != LDV_OK) {
    state.SkipWithError("simulated driver not opened");
    return;
  }
  double idle = 0, idleCpu = 0, off = 0, offCpu = 0, on = 0, onCpu = 0, empty = 0, emptyCpu = 0, calls = 0;
  for (auto _ : state) {
    ldv_debugmode_impl(nullptr, 0);
    Time([&] { return ldv_read(open, buffer, sizeof buffer); }, idle, idleCpu);
    Time([&] { return ldv_read(kClosed, buffer, sizeof buffer); }, off, offCpu);
    Time([&] { return emptyCall(kClosed, buffer, sizeof buffer); }, empty, emptyCpu);
    unlink(log.c_str());
    ldv_debugmode_impl(Utf16(log).c_str(), TRACE_FILE);
    Time([&] { return ldv_read(kClosed, buffer, sizeof buffer); }, on, onCpu);
    ldv_debugmode_impl(nullptr, 0);
    calls += kCalls;
  }
  ldv_close(open);
  unlink(log.c_str());
  state.counters["open_idle_ns"] = idle * 1e9 / calls;
  state.counters["open_idle_cpu_us"] = idleCpu * 1e6 / calls;
  state.counters["off_ns"] = off * 1e9 / calls;
  state.counters["off_cpu_us"] = offCpu * 1e6 / calls;
  state.counters["empty_call_ns"] = empty * 1e9 / calls;
  state.counters["traced_ns"] = on * 1e9 / calls;
  state.counters["traced_cpu_us"] = onCpu * 1e6 / calls;
}

BENCHMARK(ToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(bench::MinMedianMax);
BENCHMARK(ExportOff)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Apply(bench::MinMedianMax);

}  // namespace

int main(int argc, char** argv) {
  bench::AddPlacement();
  InitTraceClock();
  InitHandleTable();
  StartLibrary();
  PlatRegistryLoadText(kSimStreamDriverRegistry);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rmdir(TempDir().c_str());
  FreeAllHandles();
  DeleteHandleTable();
  return 0;
}
