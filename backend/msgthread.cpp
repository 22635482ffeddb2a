// The message thread of a connection: it waits for an open, serves the opened
// interface (the native read loop here, or a serial link protocol's run
// loop), and after the close waits for the next open, for as long as the
// connection lives, or ends (THREAD_PER_SERVICE).
#include "backend/msgthread.h"

#include "conn/connection.h"
#include "backend/ldv.h"
#include "trace/threadtag.h"

namespace {

constexpr DWORD kReadWaitMs = 10000;

enum class Service { Ended, ThreadEnd };

// Serves a native interface until hEvClose (Ended) or hEvTerminate, a failed
// wait or a missing backend (ThreadEnd).
Service NativeReadLoop(cLdvHandle* c, cLdv* ldv, HANDLE hData) {
  // After a device error the data event is closed: it is waited on no more.
  bool failed = false;
  for (;;) {
    // While RxQueue has no room for one more message, the messages wait in
    // the driver: the thread waits for ldv_read to make room, not for data.
    const bool held = !failed && c->RxHeldOff();
    const HANDLE wait[3] = {c->TerminateEvent(), c->CloseEvent(), held ? c->RxRoomEvent() : hData};
    const DWORD now = GetTickCount();
    ldv->dwReadDeadline = now + kReadWaitMs;
    const DWORD r = WaitWithDeadline(failed ? 2 : 3, wait, ldv->dwReadDeadline, now);
    if (r == 2 && !held) {
      const int n = ldv->LdvRead(ldv->RxBuffer, LDV_RX_CAPACITY, nullptr);
      if (n > 0) {
        c->DeliverMessage(ldv->RxBuffer, WORD(n));
      } else if (GetLastError() == ERROR_OPERATION_ABORTED) {
        // Device error: the interface failed.
        c->MarkDeviceError();
        ldv->Close();
        failed = true;
        c->NotifyApplication();
      }
    } else if (r == 1) {
      c->ServiceClosed();
      ldv->Cancel();
      return Service::Ended;
    } else if (r != 2 && r != WAIT_TIMEOUT) {
      return Service::ThreadEnd;
    }
  }
}

}  // namespace

BYTE cLdv::Serve(cLdvHandle* c) {
  c->Serving();
  return NativeReadLoop(c, this, hDataEvent.load()) == Service::Ended ? 1 : 0;
}

DWORD WaitWithDeadline(DWORD count, const HANDLE* handles, DWORD deadline, DWORD now) {
  for (;; now = GetTickCount()) {
    LONG remaining = LONG(deadline - now);
    if (remaining < 0) remaining = 0;
    const DWORD r = WaitForMultipleObjects(count, handles, FALSE, DWORD(remaining));
    if (r != WAIT_TIMEOUT) return r;
    if (LONG(deadline - GetTickCount()) <= 0) return WAIT_TIMEOUT;
  }
}

DWORD WINAPI ReadOvl2(LPVOID connection) {
  cLdvHandle* c = static_cast<cLdvHandle*>(connection);
  WCHAR name[32];
  vtFormat(name, 32, VTEXT("VelmorMsgThread(%d)"), FindHandle(c));
  c->ThreadStarted();
  RegisterQuenThread(name);
  // Each open's link serves until its close; its service sets hEvServing
  // once it serves.
  while (cLink* link = c->WaitForService()) {
    const bool again = link->Serve(c) != 0;
    c->ServiceEnded();
    // Ended without hEvIdle: the thread's end is its idle state.
    if (!again || c->ThreadPerService()) break;
    c->ThreadIdleAgain();
  }
  UnRegisterQuenThread(GetCurrentThreadId());
  ExitThread(0);
}
