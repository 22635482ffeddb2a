// cMsgQueue against a mutex-guarded std::deque of vectors doing the same work,
// both measured in alternating blocks of the same run:
//   OneThread   Put then Get of one message, on one thread;
//   TwoThreads  a producer and a consumer thread with the blocking hand-off
//               that the message thread and the application use: the
//               producer puts a message and sets an auto-reset event; the
//               consumer waits on it and takes what is queued; a full queue
//               makes the producer wait for a room event that the consumer
//               sets. The consumer threads are started before the timed part.
// Each reports ns and CPU µs per message of both queues and
// queue_x_deque = the deque's time ÷ the queue's time (above 1: the queue is
// faster), whatever it is.
#include <benchmark/benchmark.h>
#include <vplat/win32.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "queue/msgqueue.h"

namespace {

using Clock = std::chrono::steady_clock;

class Baseline {
 public:
  bool Put(const BYTE* data, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (bytes_ + length + 2 > 4096) return false;
    queue_.emplace_back(data, data + length);
    bytes_ += length + 2;
    return true;
  }
  size_t Get(BYTE* buffer, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty() || queue_.front().size() > size) return 0;
    const size_t n = queue_.front().size();
    std::copy(queue_.front().begin(), queue_.front().end(), buffer);
    queue_.pop_front();
    bytes_ -= n + 2;
    return n;
  }

 private:
  std::mutex mutex_;
  std::deque<std::vector<BYTE>> queue_;
  size_t bytes_ = 0;
};

struct Ring {
  Ring() { q.Init(4096); }
  ~Ring() { q.Free(); }
  bool Put(const BYTE* data, size_t length) { return q.Put(data, WORD(length)) == 0; }
  size_t Get(BYTE* buffer, size_t size) { return q.Get(buffer, DWORD(size)); }
  cMsgQueue q;
};

struct Totals {
  double seconds = 0, cpu = 0;
  double messages = 0;
};

void Report(benchmark::State& state, const Totals& ring, const Totals& deque) {
  const double ringNs = ring.seconds * 1e9 / ring.messages, dequeNs = deque.seconds * 1e9 / deque.messages;
  state.counters["queue_ns"] = ringNs;
  state.counters["queue_cpu_us"] = ring.cpu * 1e6 / ring.messages;
  state.counters["deque_ns"] = dequeNs;
  state.counters["deque_cpu_us"] = deque.cpu * 1e6 / deque.messages;
  state.counters["queue_x_deque"] = dequeNs / ringNs;
}

constexpr int kOneThreadBlock = 10000;

template <class Q>
void OneThreadBlock(Q& queue, const std::vector<BYTE>& message, Totals& t) {
  BYTE buffer[512];
  const double cpu0 = bench::CpuSeconds();
  const auto t0 = Clock::now();
  for (int i = 0; i < kOneThreadBlock; ++i) {
    queue.Put(message.data(), message.size());
    benchmark::DoNotOptimize(queue.Get(buffer, sizeof buffer));
  }
  t.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  t.cpu += bench::CpuSeconds() - cpu0;
  t.messages += kOneThreadBlock;
}

void OneThread(benchmark::State& state) {
  Ring ring;
  Baseline deque;
  const std::vector<BYTE> message(size_t(state.range(0)), 0x5A);
  Totals r, d;
  for (auto _ : state) {
    OneThreadBlock(ring, message, r);
    OneThreadBlock(deque, message, d);
  }
  Report(state, r, d);
}

// A consumer thread that takes messages as the application does: it waits
// for the data event, takes everything queued, and sets the room event after
// each message it takes.
template <class Q>
class HandOff {
 public:
  HandOff()
      : data_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        room_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        done_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        consumer_([this] { Consume(); }) {}
  ~HandOff() {
    stop_.store(true);
    SetEvent(data_);
    consumer_.join();
    CloseHandle(data_);
    CloseHandle(room_);
    CloseHandle(done_);
  }
  // Hands `count` messages over and waits until the consumer has taken all.
  void Run(const std::vector<BYTE>& message, int64_t count, Totals& t) {
    const double cpu0 = bench::CpuSeconds();
    const auto t0 = Clock::now();
    target_.store(count);
    for (int64_t sent = 0; sent < count;) {
      if (queue_.Put(message.data(), message.size())) {
        ++sent;
        SetEvent(data_);
      } else {
        WaitForSingleObject(room_, 1000);
      }
    }
    WaitForSingleObject(done_, INFINITE);
    t.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    t.cpu += bench::CpuSeconds() - cpu0;
    t.messages += double(count);
  }

 private:
  void Consume() {
    BYTE buffer[512];
    int64_t got = 0;
    for (;;) {
      WaitForSingleObject(data_, INFINITE);
      if (stop_.load()) return;
      while (queue_.Get(buffer, sizeof buffer)) {
        SetEvent(room_);
        if (++got == target_.load()) {
          got = 0;
          SetEvent(done_);
        }
      }
    }
  }

  Q queue_;
  HANDLE data_, room_, done_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> target_{0};
  std::thread consumer_;
};

void TwoThreads(benchmark::State& state) {
  const std::vector<BYTE> message(size_t(state.range(0)), 0x5A);
  constexpr int64_t kBlock = 2000;
  HandOff<Ring> ring;
  HandOff<Baseline> deque;
  Totals r, d;
  for (auto _ : state) {
    ring.Run(message, kBlock, r);
    deque.Run(message, kBlock, d);
  }
  Report(state, r, d);
}

BENCHMARK(OneThread)->Arg(20)->Arg(255)->Apply(bench::MinMedianMax);
BENCHMARK(TwoThreads)->Arg(20)->Arg(255)->UseRealTime()->Apply(bench::MinMedianMax);

}  // namespace

int main(int argc, char** argv) {
  bench::AddPlacement();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
