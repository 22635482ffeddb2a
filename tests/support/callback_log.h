// callback_log.h - what an application's callbacks saw, for tests that close
// or reopen from the callback, or block it: counters, results, and three
// manual-reset events made and closed with the log. The callbacks, which
// capture nothing, reach the test's log through log_.
#pragma once

#include <vplat/win32.h>
#include <velmor/ldv.h>

#include <atomic>
#include <cstdint>

struct CallbackLog {
  std::atomic<int> calls{0};
  std::atomic<bool> running{false};
  std::atomic<int32_t> closeResult{99};
  std::atomic<int32_t> readAfter{99};
  std::atomic<int32_t> openAfter{99};
  const char16_t* name = nullptr;
  HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // set when a callback begins
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);     // a blocking callback waits for it
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);     // set when a callback ends
  CallbackLog() = default;
  CallbackLog(const CallbackLog&) = delete;
  CallbackLog& operator=(const CallbackLog&) = delete;
  ~CallbackLog() {
    for (HANDLE e : {entered, gate, done}) CloseHandle(e);
  }
};
inline CallbackLog* log_ = nullptr;

// A callback of handle 0 that blocks until the test opens the gate, then
// reads until a read fails and keeps that read's result in readAfter.
inline void BlockUntilTheGateThenReadAll() {
  log_->calls.fetch_add(1);
  SetEvent(log_->entered);
  WaitForSingleObject(log_->gate, INFINITE);
  uint8_t b[32];
  int32_t r;
  while ((r = ldv_read(0, b, sizeof b)) == LDV_OK) {
  }
  log_->readAfter.store(r);
  SetEvent(log_->done);
}
