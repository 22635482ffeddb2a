// stop.cpp - stop signals taken by a sigwait thread.
#include "stop.h"

#include <pthread.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace ldvtool {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR2);  // only to end the thread at destruction
  return set;
}

}  // namespace

StopSignals::StopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  thread_ = std::thread([this, set] {
    // Until the first stop signal: wait for ever. After it: the command has
    // kGraceSeconds to end; a second stop signal, or the end of that time,
    // ends the process at once (a command blocked in a system call, say an
    // open of a FIFO that nobody reads, never sees the event).
    int first = 0;
    const timespec grace{kGraceSeconds, 0};
    for (;;) {
      int sig = first ? sigtimedwait(&set, nullptr, &grace) : 0;
      if (!first && sigwait(&set, &sig) != 0) continue;
      if (sig < 0) {
        if (errno == EINTR) continue;
        _exit(ExitCodeOf(first));  // the time is up
      }
      if (sig == SIGUSR2) {
        if (quit_.load()) return;
        continue;
      }
      if (first) _exit(ExitCodeOf(sig));
      first = sig;
      signal_.store(sig);
      SetEvent(event_);
    }
  });
}

StopSignals::~StopSignals() {
  quit_.store(true);
  pthread_kill(thread_.native_handle(), SIGUSR2);
  thread_.join();
  CloseHandle(event_);
}

}  // namespace ldvtool
