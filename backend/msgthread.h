// msgthread.h - the message thread of a connection and the native service.
//
// The thread lives as long as its connection: it waits for each open, runs
// the service of the connection's kind row and waits again after the close.
#pragma once

#include <vplat/win32.h>

class cLdvHandle;

// The message thread's start routine; the argument is the connection. Runs
// until hEvTerminate (or a service that ends the thread), then exits.
DWORD WINAPI ReadOvl2(LPVOID connection);
// The native kinds' service (a kind row's pfnService): the read loop of the
// backend's device, on the message thread, no lock held. Returns 1 when
// the close ended it, 0 when the thread has to end (hEvTerminate, a failed
// wait, no backend).
BYTE RunNativeService(cLdvHandle* connection);
// Waits for any of the handles until the tick count reaches deadline; a
// time-out that the system reports early is waited out. Any thread.
DWORD WaitWithDeadline(DWORD count, const HANDLE* handles, DWORD deadline);
