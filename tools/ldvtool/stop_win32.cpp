// stop_win32.cpp - stop requests of the Windows console: Ctrl-C, Ctrl-Break
// and the console's close, taken by a console control handler (which the
// system calls on a thread of its own for each request) and set as the event.
#include "stop.h"

#include <csignal>

namespace ldvtool {
namespace {

StopSignals* g_stop = nullptr;  // the one instance (made first thing in main)
std::atomic<int>* g_signal = nullptr;
std::atomic<int> g_requests{0};
HANDLE g_ended = nullptr;  // set once the instance is gone: the command ended

BOOL WINAPI OnConsoleControl(DWORD type) {
  if (g_stop == nullptr) return FALSE;
  const int sig = type == CTRL_C_EVENT ? SIGINT : SIGTERM;
  if (g_requests.fetch_add(1) > 0) TerminateProcess(GetCurrentProcess(), ExitCodeOf(sig));
  g_signal->store(sig);
  SetEvent(g_stop->Event());
  // The command ends as it does on a signal: it closes what it opened. One
  // that does not end in time is ended here.
  if (WaitForSingleObject(g_ended, kGraceSeconds * 1000) != WAIT_OBJECT_0)
    TerminateProcess(GetCurrentProcess(), ExitCodeOf(sig));
  return TRUE;
}

}  // namespace

StopSignals::StopSignals() {
  event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_signal = &signal_;
  g_stop = this;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

StopSignals::~StopSignals() {
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  g_stop = nullptr;
  SetEvent(g_ended);  // a handler still waiting returns; the event stays open for it
}

}  // namespace ldvtool
