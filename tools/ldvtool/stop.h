// stop.h - SIGINT, SIGTERM and SIGHUP as a platform event.
//
// The constructor blocks the three signals in the calling thread before any
// other thread exists (every thread made later inherits the mask, the
// library's and the simulators' included), and starts one thread that takes
// them with sigwait() and sets the event. No signal handler runs, so nothing
// unsafe can happen in one. Make exactly one, first thing in main().
//
// The first signal asks the command to end (the event). A second one, or the
// first once kGraceSeconds have passed without the command ending, ends the
// process at once with 128 + the signal's number, as a shell reports a
// process that a signal ended: 130 (SIGINT), 143 (SIGTERM), 129 (SIGHUP).
//
// On Windows (stop_win32.cpp) the event is set by a console control handler
// instead: Ctrl-C (SIGINT), Ctrl-Break and the console's close (SIGTERM),
// with the same second request and time limit.
#pragma once

#include <vplat/win32.h>

#include <atomic>
#include <thread>

namespace ldvtool {

// How long a command may take to end after the first stop signal: longer
// than any step that does not watch the event (an open's Neuron-ID query,
// 2 s; a close).
constexpr int kGraceSeconds = 5;

// The exit code of a process ended by a stop signal: 128 + its number.
constexpr int ExitCodeOf(int signal) { return 128 + signal; }

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Manual-reset event, set once a stop signal arrived.
  HANDLE Event() const { return event_; }
  bool Stopped() const { return WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }
  int Signal() const { return signal_.load(); }

 private:
  HANDLE event_ = nullptr;
  std::atomic<bool> quit_{false};
  std::atomic<int> signal_{0};
  std::thread thread_;  // the signal waiter (POSIX)
};

}  // namespace ldvtool
