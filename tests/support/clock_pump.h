// clock_pump.h - moves the platform's tick clock forward while it lives, so
// that sleeps and timed waits of the library (poll windows, time-outs) pass
// in a fraction of their real time.
#pragma once

#include <vplat/testing.h>

#include <atomic>
#include <chrono>
#include <thread>

class ClockPump {
 public:
  explicit ClockPump(DWORD stepMs = 10) : thread_([this, stepMs] {
    while (!stop_.load()) {
      PlatAdvanceTickCount(stepMs);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }) {}
  ~ClockPump() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
