// stop.cpp - stop signals taken by a sigwait thread.
#include "stop.h"

#include <pthread.h>

namespace ldvtool {

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, SIGHUP);
  sigaddset(&set_, SIGUSR2);  // only to end the thread at destruction
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  thread_ = std::thread([this] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) continue;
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
