// stop_win32.cpp - stop requests of the Windows console: Ctrl-C, Ctrl-Break
// and the console's close, taken by a console control handler (which the
// system calls on a thread of its own) and set as the event.
#include "stop.h"

#include <csignal>

namespace ldvtool {
namespace {

StopSignals* g_stop = nullptr;  // the one instance (made first thing in main)
std::atomic<int>* g_signal = nullptr;

BOOL WINAPI OnConsoleControl(DWORD type) {
  if (g_stop == nullptr) return FALSE;
  g_signal->store(type == CTRL_C_EVENT ? SIGINT : SIGTERM);
  SetEvent(g_stop->Event());
  return TRUE;  // the command ends as it does on a signal: it closes what it opened
}

}  // namespace

StopSignals::StopSignals() {
  event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_signal = &signal_;
  g_stop = this;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

StopSignals::~StopSignals() {
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  g_stop = nullptr;
  g_signal = nullptr;
  CloseHandle(event_);
}

}  // namespace ldvtool
