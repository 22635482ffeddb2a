// The floor of any design that hands a message to another thread and back:
// two threads pass a futex word, each side waiting for the word to reach its
// turn, then passing it on and waking the other (two wake-ups per round
// trip, no lock). Shared by the benchmarks that print it as their baseline.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace benchfloor {

class PingPong {
 public:
  PingPong() : echo_([this] { Echo(); }) {}
  ~PingPong() {
    Pass(kStop);
    echo_.join();
  }
  PingPong(const PingPong&) = delete;
  PingPong& operator=(const PingPong&) = delete;
  // One round trip, in µs.
  double RoundTrip() {
    const auto t0 = std::chrono::steady_clock::now();
    Pass(kRequest);
    WaitFor(kReply);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  }

 private:
  enum : std::uint32_t { kIdle, kRequest, kReply, kStop };
  long Futex(int op, std::uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), op, value, nullptr, nullptr, 0);
  }
  void Pass(std::uint32_t turn) {
    word_.store(turn);
    Futex(FUTEX_WAKE_PRIVATE, 1);
  }
  void WaitFor(std::uint32_t turn) {
    for (std::uint32_t now; (now = word_.load()) != turn && now != kStop;) Futex(FUTEX_WAIT_PRIVATE, now);
  }
  void Echo() {
    for (;;) {
      WaitFor(kRequest);
      if (word_.load() == kStop) return;
      Pass(kReply);
    }
  }
  std::atomic<std::uint32_t> word_{kIdle};
  std::thread echo_;
};

}  // namespace benchfloor
