// Waits under load: 16 threads wait on overlapping sets of 64 events while
// other threads set, reset, close and replace them, for 2 s. Every wait must
// end with a result it may have (an object of its set, a time-out for a
// limited wait, ERROR_INVALID_HANDLE after a close), an auto-reset event is
// taken at most once per set, and every thread ends when told (no lost
// wake-up). Run under ThreadSanitizer it also checks the locking.
#include <gtest/gtest.h>
#include <vplat/win32.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr int kObjects = 64;
constexpr int kWaiters = 16;
constexpr auto kRun = std::chrono::seconds(2);

struct Object {
  explicit Object(bool manualReset) : manual(manualReset), h(CreateEventW(nullptr, manualReset, FALSE, nullptr)) {}
  const bool manual;
  const HANDLE h;
  std::atomic<long> sets{0};   // SetEvent calls that succeeded
  std::atomic<long> takes{0};  // waits that it ended
};

TEST(CoreWaitStress, OverlappingWaitsWhileObjectsAreSignalledResetAndClosed) {
  std::atomic<Object*> slots[kObjects];
  std::mutex retiredLock;
  std::vector<std::unique_ptr<Object>> all;  // every object ever made, for the final count
  auto make = [&](int i) {
    auto o = std::make_unique<Object>(i % 2 == 1);
    Object* p = o.get();
    std::lock_guard<std::mutex> g(retiredLock);
    all.push_back(std::move(o));
    return p;
  };
  for (int i = 0; i < kObjects; ++i) slots[i].store(make(i));
  // Index 0 of every wait: the end of the test.
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<long> waitsDone{0}, badResults{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWaiters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(unsigned(w) * 7919u + 1);
      for (;;) {
        // A window of the 64 slots, overlapping those of other waiters, and
        // sometimes all of them beside the stop event.
        const int count = int(rng() % (MAXIMUM_WAIT_OBJECTS - 1)) + 1;
        const int first = int(rng() % kObjects);
        HANDLE handles[MAXIMUM_WAIT_OBJECTS];
        Object* objects[MAXIMUM_WAIT_OBJECTS];
        handles[0] = stop;
        for (int i = 0; i < count; ++i) {
          objects[i + 1] = slots[(first + i) % kObjects].load();
          handles[i + 1] = objects[i + 1]->h;
        }
        // Long limits are kept by the platform's watch, the others by the kernel.
        const unsigned kind = rng() % 8;
        const DWORD limit = kind < 2 ? INFINITE : kind == 2 ? 1000 + DWORD(rng() % 1000) : DWORD(rng() % 3);
        const DWORD r = WaitForMultipleObjects(DWORD(count + 1), handles, FALSE, limit);
        waitsDone.fetch_add(1);
        if (r == WAIT_OBJECT_0) return;
        if (r > WAIT_OBJECT_0 && r <= WAIT_OBJECT_0 + DWORD(count)) {
          objects[r - WAIT_OBJECT_0]->takes.fetch_add(1);
        } else if (!(r == WAIT_TIMEOUT && limit != INFINITE) &&
                   !(r == WAIT_FAILED && GetLastError() == ERROR_INVALID_HANDLE)) {
          badResults.fetch_add(1);
        }
      }
    });
  }
  std::atomic<bool> running{true};
  // Two setters, one resetter, one closer that replaces what it closes.
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&, s] {
      std::mt19937 rng(unsigned(s) + 100);
      while (running.load()) {
        Object* o = slots[rng() % kObjects].load();
        if (SetEvent(o->h)) o->sets.fetch_add(1);
        if (o->manual && rng() % 2 == 0) ResetEvent(o->h);
      }
    });
  }
  threads.emplace_back([&] {
    std::mt19937 rng(200);
    while (running.load()) ResetEvent(slots[rng() % kObjects].load()->h);
  });
  threads.emplace_back([&] {
    std::mt19937 rng(300);
    while (running.load()) {
      const int i = int(rng() % kObjects);
      Object* old = slots[i].exchange(make(i));
      CloseHandle(old->h);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  std::this_thread::sleep_for(kRun);
  running.store(false);
  SetEvent(stop);
  // A wait that missed its wake-up would hang the joins: end the program.
  std::mutex doneLock;
  std::condition_variable doneCv;
  bool joined = false;
  std::thread guard([&] {
    std::unique_lock<std::mutex> g(doneLock);
    if (!doneCv.wait_for(g, std::chrono::seconds(30), [&] { return joined; })) {
      std::fprintf(stderr, "FATAL: a wait did not end after the stop event\n");
      std::_Exit(2);
    }
  });
  for (auto& t : threads) t.join();
  {
    std::lock_guard<std::mutex> g(doneLock);
    joined = true;
  }
  doneCv.notify_one();
  guard.join();

  EXPECT_EQ(badResults.load(), 0);
  EXPECT_GT(waitsDone.load(), kWaiters);
  long takes = 0;
  for (const auto& o : all) {
    takes += o->takes.load();
    // A set of an auto-reset event ends at most one wait.
    if (!o->manual) {
      EXPECT_LE(o->takes.load(), o->sets.load());
    }
  }
  EXPECT_GT(takes, 0);
  for (int i = 0; i < kObjects; ++i) CloseHandle(slots[i].load()->h);
  CloseHandle(stop);
}

}  // namespace
