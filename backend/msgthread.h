// msgthread.h - the message thread of a connection and the native service.
//
// The thread waits for an open, runs the service of the connection's link
// object and, after the close, waits for the next open as long as its connection
// lives, or ends where each service has a thread of its own
// (THREAD_PER_SERVICE).
#pragma once

#include <vplat/win32.h>

class cLdvHandle;

// The message thread's start routine; the argument is the connection. Runs
// until hEvTerminate, a service that ends the thread, or the end of a service
// (THREAD_PER_SERVICE), then exits.
DWORD WINAPI ReadOvl2(LPVOID connection);
// Waits for any of the handles until the tick count reaches deadline; a
// time-out that the system reports early is waited out. Any thread. `now` is
// the tick count at the call when the caller has just read it.
DWORD WaitWithDeadline(DWORD count, const HANDLE* handles, DWORD deadline, DWORD now);
inline DWORD WaitWithDeadline(DWORD count, const HANDLE* handles, DWORD deadline) {
  return WaitWithDeadline(count, handles, deadline, GetTickCount());
}
