// cMsgQueue against a mutex-guarded std::deque of vectors doing the same work:
// Put+Get of 20-byte and 255-byte messages on one thread and across two.
#include <benchmark/benchmark.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "queue/msgqueue.h"

namespace {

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

template <class Q>
void OneThread(benchmark::State& state) {
  Q queue;
  std::vector<BYTE> message(size_t(state.range(0)), 0x5A);
  BYTE buffer[512];
  for (auto _ : state) {
    queue.Put(message.data(), message.size());
    benchmark::DoNotOptimize(queue.Get(buffer, sizeof buffer));
  }
  state.SetItemsProcessed(state.iterations());
}

template <class Q>
void TwoThreads(benchmark::State& state) {
  Q queue;
  std::vector<BYTE> message(size_t(state.range(0)), 0x5A);
  const int64_t perRound = 20000;
  for (auto _ : state) {
    std::thread consumer([&] {
      BYTE buffer[512];
      for (int64_t got = 0; got < perRound;) {
        if (queue.Get(buffer, sizeof buffer)) {
          ++got;
        } else {
          std::this_thread::yield();  // empty: let the producer run
        }
      }
    });
    for (int64_t sent = 0; sent < perRound;) {
      if (queue.Put(message.data(), message.size())) {
        ++sent;
      } else {
        std::this_thread::yield();  // full: let the consumer run
      }
    }
    consumer.join();
  }
  state.SetItemsProcessed(state.iterations() * perRound);
}

BENCHMARK(OneThread<Ring>)->Arg(20)->Arg(255);
BENCHMARK(OneThread<Baseline>)->Arg(20)->Arg(255);
BENCHMARK(TwoThreads<Ring>)->Arg(20)->Arg(255)->UseRealTime();
BENCHMARK(TwoThreads<Baseline>)->Arg(20)->Arg(255)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
