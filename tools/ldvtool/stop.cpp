// stop.cpp - stop signals taken by a sigwait thread.
#include "stop.h"

#include <pthread.h>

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
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGUSR2) {
        if (quit_.load()) return;
        continue;
      }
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
