// The native path end to end: ldv_write to the simulated stream driver, its
// loop-back signalled through the data event, the message thread's read and
// delivery, the callback, and ldv_read, against the same number of direct
// calls into the simulated driver. Reports messages per second, CPU µs per
// message, and the round-trip latency median and 99th percentile, each as
// min/median/max over three repetitions, with the CPUs the process may use.
//
// The library's round trip hands the message to another thread and back, so
// it is also compared with a bare two-thread hand-off round trip (a mutex and
// a condition variable each way, notified after the unlock), measured in
// blocks between the library's round trips of the same run: p50_x_base and
// p99_x_base are the library's percentiles over that baseline's, the figures
// that hold from one machine to the next. bench_native_roundtrip (public
// interface only) gives the same against a futex ping-pong, pinned.
#include <benchmark/benchmark.h>
#include <time.h>
#include <velmor/ldv.h>
#include <vplat/hooks.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "api/kinds.h"
#include "conn/connection.h"
#include "trace/trace.h"
#include "bench_common.h"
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
  state.counters["cpu_us_per_msg"] = cpu * 1e6 / n;
  state.SetItemsProcessed(int64_t(n));
}

std::vector<BYTE> Message(size_t length) {
  std::vector<BYTE> m(length, 0x5A);
  m[0] = 0x70;
  m[1] = BYTE(length - 2);
  return m;
}

// The limit of a design that blocks: a message handed to another thread,
// which copies it back and hands it back, with a wake-up each way.
class HandOff {
 public:
  HandOff() : echo_([this] { Echo(); }) {}
  ~HandOff() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    echo_.join();
  }
  // One round trip of `length` bytes, in µs.
  double RoundTrip(const BYTE* data, size_t length) {
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    request_ = data;
    length_ = length;
    turn_ = kRequest;
    lock.unlock();
    cv_.notify_all();
    lock.lock();
    cv_.wait(lock, [&] { return turn_ == kReply; });
    turn_ = kIdle;
    lock.unlock();
    benchmark::DoNotOptimize(reply_);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  }

 private:
  enum Turn { kIdle, kRequest, kReply };
  void Echo() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || turn_ == kRequest; });
      if (stop_) return;
      std::memcpy(reply_, request_, length_);
      turn_ = kReply;
      lock.unlock();
      cv_.notify_all();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  Turn turn_ = kIdle;
  bool stop_ = false;
  const BYTE* request_ = nullptr;
  size_t length_ = 0;
  BYTE reply_[300] = {};
  std::thread echo_;
};

constexpr int kBlock = 64;  // library round trips between two baseline blocks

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
  HandOff handOff;
  std::vector<double> baseline;
  double baselineCpu = 0;
  const double cpu0 = CpuSeconds();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    ldv_write(0, message.data(), DWORD(message.size()));
    while (ldv_read(0, buffer, sizeof buffer) != LDV_OK) WaitForSingleObject(hArrived, 1000);
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (latencies.size() % kBlock == 0) {
      // Neither timed nor counted as the library's CPU time.
      state.PauseTiming();
      const double c0 = CpuSeconds();
      for (int i = 0; i < kBlock; ++i) baseline.push_back(handOff.RoundTrip(message.data(), message.size()));
      baselineCpu += CpuSeconds() - c0;
      state.ResumeTiming();
    }
  }
  Report(state, latencies, CpuSeconds() - cpu0 - baselineCpu);
  if (baseline.empty())  // a run shorter than one block
    for (int i = 0; i < kBlock; ++i) baseline.push_back(handOff.RoundTrip(message.data(), message.size()));
  std::sort(baseline.begin(), baseline.end());
  if (!latencies.empty()) {
    const double base50 = baseline[baseline.size() / 2];
    state.counters["base_p50_us"] = base50;
    state.counters["base_p99_us"] = baseline[size_t(double(baseline.size()) * 0.99)];
    state.counters["base_cpu_us_per_msg"] = baselineCpu * 1e6 / double(baseline.size());
    const double base99 = baseline[size_t(double(baseline.size()) * 0.99)];
    state.counters["p50_x_base"] = base50 > 0 ? latencies[latencies.size() / 2] / base50 : 0;
    state.counters["p99_x_base"] = base99 > 0 ? latencies[size_t(double(latencies.size()) * 0.99)] / base99 : 0;
  }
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

BENCHMARK(ThroughTheLibrary)->Arg(20)->Arg(255)->UseRealTime()->Apply(bench::MinMedianMax);
BENCHMARK(DirectDriverCalls)->Arg(20)->Arg(255)->UseRealTime()->Apply(bench::MinMedianMax);

}  // namespace

int main(int argc, char** argv) {
  InitTraceClock();
  InitHandleTable();
  StartLibrary();
  PlatRegistryLoadText(kSimStreamDriverRegistry);
  bench::AddPlacement();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  FreeAllHandles();
  DeleteHandleTable();
  return 0;
}
