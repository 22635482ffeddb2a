// The shared skeleton of the serial link protocols: the run loop, the line
// watcher and the byte-traced port I/O.
#include "serial/link.h"

#include "conn/connection.h"
#include "trace/threadtag.h"
#include "trace/trace.h"

namespace {

// How long StopWatcher waits for the watcher before it wakes it again: a
// SetCommMask that comes just before the watcher enters WaitCommEvent does
// not wake that wait, the next one does.
constexpr DWORD kStopPollMs = 5;

}  // namespace

cSerialLink::cSerialLink(cLdvHandle* connection, HANDLE port)
    : hPort(port),
      hRxEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      pConnection(connection) {}

cSerialLink::~cSerialLink() {
  StopWatcher();
  if (hRxEvent != nullptr) CloseHandle(hRxEvent);
}

DWORD cSerialLink::WaitCommEventThread(LPVOID object) {
  cSerialLink* link = static_cast<cSerialLink*>(object);
  WCHAR name[32] = {};
  vtCopyN(name, 32, VTEXT("WaitCommEventThread"));
  RegisterQuenThread(name);
  DWORD mask = 0;
  DWORD exitCode = 0;
  for (;;) {
    if (!WaitCommEvent(link->hPort, &mask, nullptr)) {
      exitCode = GetLastError();
      // Not asked to end: the line is gone. The run loop learns it through
      // its receive event, which stays valid until this thread has ended.
      if (!link->bStopWatcher.load(std::memory_order_acquire)) {
        link->bLineLost.store(true, std::memory_order_release);
        SetEvent(link->hRxEvent);
      }
      break;
    }
    // A wake-up by StopWatcher (mask 0) or characters that came with it: the
    // run loop no longer reads them.
    if (link->bStopWatcher.load(std::memory_order_acquire)) break;
    SetEvent(link->hRxEvent);
  }
  UnRegisterQuenThread(GetCurrentThreadId());
  return exitCode;
}

void cSerialLink::StartWatcher() {
  if (hWatcher != nullptr) return;
  bStopWatcher.store(false, std::memory_order_release);
  hWatcher = CreateThread(nullptr, 0, WaitCommEventThread, this, 0, nullptr);
  if (hWatcher != nullptr) SetThreadPriority(hWatcher, THREAD_PRIORITY_HIGHEST);
}

void cSerialLink::StopWatcher() {
  if (hWatcher == nullptr) return;
  bStopWatcher.store(true, std::memory_order_release);
  // SetCommMask on a closed port fails at once; the watcher's WaitCommEvent
  // has failed as well then, so the wait below ends without it.
  do {
    SetCommMask(hPort, EV_RXCHAR);
  } while (WaitForSingleObject(hWatcher, kStopPollMs) == WAIT_TIMEOUT);
  CloseHandle(hWatcher);
  hWatcher = nullptr;
}

DWORD cSerialLink::Write(const void* data, DWORD length) {
  if (TraceSerialBytes()) TraceEvent(LDV_TRACE_SERIAL_OUT, 0, data, length);
  DWORD written = 0;
  if (!WriteFile(hPort, data, length, &written, nullptr)) {
    bLineLost.store(true, std::memory_order_release);
    return 0;
  }
  return written;
}

int cSerialLink::Read(BYTE* buffer, DWORD size) {
  DWORD read = 0;
  if (!ReadFile(hPort, buffer, size, &read, nullptr)) return -1;
  if (read != 0 && TraceSerialBytes()) TraceEvent(LDV_TRACE_SERIAL_IN, 0, buffer, read);
  return int(read);
}

BYTE cSerialLink::Run() {
  cLdvHandle* c = pConnection;
  c->ClearQueues();
  OnServiceStart();
  StartWatcher();
  c->Serving();

  const HANDLE list[4] = {c->TerminateEvent(), c->CloseEvent(), hRxEvent, c->TxPendingEvent()};
  BYTE result = 0;
  for (bool serving = true; serving;) {
    if (LineLost()) {
      result = ServeLostLine();
      break;
    }
    const DWORD count = WatchTxPending() ? 4 : 3;
    switch (WaitForMultipleObjects(count, list, FALSE, WaitLimit())) {
      case WAIT_OBJECT_0 + 1:
        c->ServiceClosed();
        result = 1;
        serving = false;
        break;
      case WAIT_OBJECT_0 + 2:
        ResetEvent(hRxEvent);
        if (OnRxEvent()) OnDeliver();
        break;
      case WAIT_OBJECT_0 + 3:
        OnTxPending();
        break;
      case WAIT_TIMEOUT:
        if (OnTimeout()) OnDeliver();
        break;
      default:
        serving = false;
        break;
    }
  }
  StopWatcher();
  return result;
}

BYTE cSerialLink::ServeLostLine() {
  cLdvHandle* c = pConnection;
  // What the application queued can no longer go out: each is counted.
  auto giveUpQueued = [c] {
    BYTE message[MAX_RX_MESSAGE];
    while (const WORD n = c->TakeTx(message, sizeof message)) c->CountDrop(LDV_DROP_TX_GIVEN_UP, message, n);
  };
  // A close that closed the port under the watcher (from the callback) is
  // no device error.
  const bool report = c->IsOpen();
  if (report) {
    c->MarkDeviceError();  // the exports answer -3 from here on
    giveUpQueued();
    c->NotifyApplication();
  }
  const HANDLE list[2] = {c->TerminateEvent(), c->CloseEvent()};
  const bool closed = WaitForMultipleObjects(2, list, FALSE, INFINITE) == WAIT_OBJECT_0 + 1;
  // A write that passed its device-error test just before the report.
  if (report) giveUpQueued();
  if (!closed) return 0;
  c->ServiceClosed();
  return 1;
}
