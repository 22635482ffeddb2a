// polled_reopens.h - handle 0 opened and closed again and again while another
// thread polls ldv_read on it all the time, as an application's reader
// thread does. For tests that go through the exports.
#pragma once

#include <velmor/ldv.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

struct PolledReopens {
  std::vector<int32_t> opens;                 // each ldv_open's result
  std::vector<std::vector<uint8_t>> read;     // what the poller read, in order
};

// Opens `name` on handle 0 `sessions` times beside the poller. After each
// successful open it waits (up to 5 s) until the poller has read `perSession`
// more messages, then closes.
inline PolledReopens ReopenBesideAPoller(const char16_t* name, int sessions, size_t perSession) {
  PolledReopens out;
  std::mutex lock;
  std::atomic<bool> stop{false};
  std::atomic<size_t> count{0};
  std::thread poller([&] {
    uint8_t b[300];
    while (!stop.load()) {
      if (ldv_read(0, b, sizeof b) == LDV_OK) {
        std::lock_guard<std::mutex> g(lock);
        out.read.emplace_back(b, b + 2 + b[1]);
        count.fetch_add(1);
      } else {
        std::this_thread::yield();
      }
    }
  });
  for (int i = 0; i < sessions; ++i) {
    const size_t before = count.load();
    const int32_t r = ldv_open(name);
    out.opens.push_back(r);
    if (r != LDV_OK) continue;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (count.load() < before + perSession && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ldv_close(0);
  }
  stop.store(true);
  poller.join();
  return out;
}
