// The native path end to end: ldv_write to the simulated stream driver, its
// loop-back signalled through the data event, the message thread's read and
// delivery, the callback, and ldv_read, against the same number of direct
// calls into the simulated driver. Reports messages per second, per
// CPU-second, and the round-trip latency median and 99th percentile.
#include <benchmark/benchmark.h>
#include <time.h>
#include <velmor/ldv.h>
#include <vplat/hooks.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "api/connection.h"
#include "diag/trace.h"
#include "sim_native.h"

namespace {

HANDLE hArrived;
void OnArrival() { SetEvent(hArrived); }

double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void Report(benchmark::State& state, std::vector<double>& latencies, double cpu) {
  std::sort(latencies.begin(), latencies.end());
  const double n = double(latencies.size());
  if (latencies.empty()) return;
  state.counters["p50_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[size_t(n * 0.99)];
  state.counters["msgs_per_cpu_s"] = cpu > 0 ? n / cpu : 0;
  state.SetItemsProcessed(int64_t(n));
}

std::vector<BYTE> Message(size_t length) {
  std::vector<BYTE> m(length, 0x5A);
  m[0] = 0x70;
  m[1] = BYTE(length - 2);
  return m;
}

void ThroughTheLibrary(benchmark::State& state) {
  if (ldv_open(u"LDV/LON1:") != LDV_OK) {
    state.SkipWithError("open failed");
    return;
  }
  hArrived = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ldv_register(0, OnArrival);
  const auto message = Message(size_t(state.range(0)));
  BYTE buffer[300];
  std::vector<double> latencies;
  const double cpu0 = CpuSeconds();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    ldv_write(0, message.data(), DWORD(message.size()));
    while (ldv_read(0, buffer, sizeof buffer) != LDV_OK) WaitForSingleObject(hArrived, 1000);
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  Report(state, latencies, CpuSeconds() - cpu0);
  ldv_close(0);
  CloseHandle(hArrived);
}

using Write = DWORD (*)(DWORD_PTR, LPCVOID, DWORD);
using Read = DWORD (*)(DWORD_PTR, LPVOID, DWORD);
using Open = DWORD_PTR (*)(DWORD_PTR, DWORD, DWORD);
using Close = BOOL (*)(DWORD_PTR);

template <class T>
T Entry(HMODULE m, const char* name) {
  return reinterpret_cast<T>(reinterpret_cast<void (*)()>(GetProcAddress(m, name)));
}

void DirectDriverCalls(benchmark::State& state) {
  HMODULE m = LoadLibraryW(u"libvelmor_simldv.so");
  auto open = Entry<Open>(m, "LON_Open");
  auto close = Entry<Close>(m, "LON_Close");
  auto write = Entry<Write>(m, "LON_Write");
  auto read = Entry<Read>(m, "LON_Read");
  if (!open || !write || !read || !close) {
    state.SkipWithError("driver entry points missing");
    return;
  }
  const DWORD_PTR context = open(0x1D, GENERIC_READ | GENERIC_WRITE, 0);
  const auto message = Message(size_t(state.range(0)));
  BYTE buffer[300];
  std::vector<double> latencies;
  const double cpu0 = CpuSeconds();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    write(context, message.data(), DWORD(message.size()));
    benchmark::DoNotOptimize(read(context, buffer, sizeof buffer));
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  Report(state, latencies, CpuSeconds() - cpu0);
  close(context);
  FreeLibrary(m);
}

BENCHMARK(ThroughTheLibrary)->Arg(20)->Arg(255)->UseRealTime();
BENCHMARK(DirectDriverCalls)->Arg(20)->Arg(255)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  InitTraceClock();
  InitHandleTable();
  PlatRegistryLoadText(kSimStreamDriverRegistry);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  FreeAllHandles();
  DeleteHandleTable();
  return 0;
}
