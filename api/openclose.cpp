// Opening and closing an interface on a connection, and the Neuron-ID query
// that every open makes.
#include <cstring>

#include "api/connection.h"
#include "backend/ldv.h"
#include "diag/trace.h"
#include "serial/serialport.h"

namespace {

constexpr DWORD kHandOffPauseMs = 50;
// Upper bound for the message thread to acknowledge a hand-off; it normally
// answers within microseconds.
constexpr DWORD kHandOffLimitMs = 5000;
constexpr DWORD kDefaultBaud = 19200;
constexpr int kPollsPerWindow = 100;
constexpr DWORD kPollSleepMs = 10;

// Local network-management request "read memory": 6 bytes at offset 0 of the
// read-only data, which are the Neuron ID.
void BuildNeuronIdRequest(BYTE* b) {
  std::memset(b, 0, 32);
  b[0] = 0x22;  // network management to the interface itself, non-priority
  b[1] = 0x13;  // 19 bytes follow
  b[2] = 0x70;  // message header
  b[3] = 0x08;
  b[4] = 0x05;  // code and data: 5 bytes
  b[5] = 0x7F;  // address field, local
  b[16] = 0x6D;  // read memory
  b[17] = 0x01;  // relative to the read-only data
  b[18] = 0x00;  // offset, high byte first
  b[19] = 0x00;
  b[20] = 0x06;  // bytes to read
}

bool IsNeuronIdResponse(const BYTE* b) {
  return b[0] == 0x16 && b[1] == 0x15 && (b[3] == 0x01 || b[3] == 0x09 || b[3] == 0x0B || b[3] == 0x11) &&
         b[4] == 0x07 && b[16] == 0x2D;  // 0x2D: read memory succeeded
}

}  // namespace

void cLdvHandle::WaitForThread(HANDLE hAck) {
  // The callback runs on the message thread; a close from inside it must not
  // wait for the thread itself.
  if (GetCurrentThreadId() == dwThreadId || hThread == nullptr) return;
  HANDLE wait[2] = {hAck, hThread};
  WaitForMultipleObjects(2, wait, FALSE, kHandOffLimitMs);
}

LONG cLdvHandle::OpenInterface(LPCWSTR name) {
  EnterCriticalSection(&csOpenClose);
  const LONG result = OpenLocked(name);
  LeaveCriticalSection(&csOpenClose);
  return result;
}

LONG cLdvHandle::CloseInterface() {
  EnterCriticalSection(&csOpenClose);
  const LONG result = CloseLocked();
  LeaveCriticalSection(&csOpenClose);
  return result;
}

LONG cLdvHandle::OpenLocked(LPCWSTR name) {
  if (name == nullptr) return -1;
  if (bOpen.load()) {
    TraceText('o', 2, name);
    return 2;
  }
  WCHAR work[64];
  vtCopyN(work, 64, name);
  WCHAR* slash = const_cast<WCHAR*>(vtChr(work, VTEXT('/')));
  if (slash == nullptr) return -1;
  *slash = 0;
  WCHAR* device = slash + 1;

  if (vtCmp(work, VTEXT("LPS")) == 0 || vtCmp(work, VTEXT("SLTA")) == 0) {
    nKind.store(vtCmp(work, VTEXT("LPS")) == 0 ? KIND_LPS : KIND_SLTA);
    LONG baud = kDefaultBaud;
    if (WCHAR* colon = const_cast<WCHAR*>(vtChr(device, VTEXT(':')))) {
      *colon = 0;
      baud = vtToLong(colon + 1, nullptr, 10);
    }
    WCHAR portName[80];
    vtFormat(portName, 80, VTEXT("COM%s:"), device);
    hPort = CreateFileW(portName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
    if (hPort == INVALID_HANDLE_VALUE) {
      TraceText('o', -1, portName);
      return -1;
    }
    ConfigurePort(hPort, DWORD(baud));
  } else if (vtCmp(work, VTEXT("LDV")) == 0 || vtCmp(work, VTEXT("MIP")) == 0) {
    nKind.store(KIND_NATIVE);
    const int mode = vtCmp(work, VTEXT("MIP")) == 0 ? 1 : 0;
    if (pLdv == nullptr || !pLdv->Open(device, mode)) {
      // Release what a failed open may have made (data event, library).
      if (pLdv != nullptr) pLdv->Close();
      TraceText('o', -1, VTEXT("PHYSLON.LPC"));
      return -1;
    }
  } else {
    TraceText('o', -1, VTEXT("UNKNOWN DEVICE"));
    return -1;
  }

  // Start of service. The thread clears both queues before it acknowledges,
  // so the Neuron-ID request written below can never be cleared away.
  bDeviceError.store(0);
  bOpen.store(1);
  ResetEvent(hEvServing);
  SetEvent(hEvOpen);
  Sleep(kHandOffPauseMs);
  WaitForThread(hEvServing);

  const LONG result = QueryNeuronId();

  if (nKind.load() != KIND_NATIVE) {
    vtCopyN(szDescription + VERSION_CHARS, 180,
            nKind.load() == KIND_LPS ? VTEXT(" : Serial LPS protocol") : VTEXT(" : Serial SLTA/2 protocol"));
  } else {
    WCHAR text[257] = {};
    DWORD returned = 0;
    HANDLE device = pLdv->hDevice.load();
    bool ok = DeviceIoControl(device, IOCTL_LDV_DESCRIPTION, nullptr, 0, text, 512, &returned, nullptr);
    if (!ok) {
      std::memset(text, 0, sizeof text);
      ok = DeviceIoControl(device, IOCTL_LDV_DESCRIPTION2, nullptr, 0, text, 512, &returned, nullptr);
    }
    if (ok) {
      text[256] = 0;
      vtCopyN(szDescription + VERSION_CHARS, 256 - VERSION_CHARS, VTEXT(" : "));
      vtCopyN(szDescription + VERSION_CHARS + 3, 256 - VERSION_CHARS - 3, text);
    }
  }
  if (result != 0) CloseLocked();
  TraceText('o', result, name);
  return result;
}

LONG cLdvHandle::CloseLocked() {
  szDescription[VERSION_CHARS] = 0;
  if (!bOpen.load()) {
    TraceEvent('c', 3, nullptr, 0);
    return 3;
  }
  bOpen.store(0);
  ResetEvent(hEvIdle);
  SetEvent(hEvClose);
  Sleep(kHandOffPauseMs);
  // The thread has left its service (and a serial run loop has stopped its
  // line watcher) before the port and the backend go.
  WaitForThread(hEvIdle);
  if (nKind.load() != KIND_NATIVE && hPort != INVALID_HANDLE_VALUE) {
    CloseHandle(hPort);
    hPort = INVALID_HANDLE_VALUE;
  }
  if (pLdv != nullptr) pLdv->Close();
  pfnCallback.store(nullptr);
  if (HANDLE event = hUserEvent.exchange(nullptr)) {
    TraceEvent('v', 0, nullptr, 0);
    SetEvent(event);
  }
  TraceEvent('c', 0, nullptr, 0);
  return 0;
}

LONG cLdvHandle::QueryNeuronId() {
  // The slot is looked up without the table lock: csOpenClose is held here,
  // and a connection's destruction takes csOpenClose with the table lock held.
  // The slot of a connection being opened does not change.
  int handle = -1;
  for (int i = 0; i < LDV_SLOTS && handle < 0; ++i)
    if (GetHandle(i) == this) handle = i;
  BYTE buffer[32];
  for (int request = 0; request < 2; ++request) {
    BuildNeuronIdRequest(buffer);
    if (ldv_write(handle, buffer, 21) != LDV_OK) return -3;
    for (int polls = 0; polls < kPollsPerWindow;) {
      if (ldv_read(handle, buffer, sizeof buffer) == LDV_OK) {
        if (IsNeuronIdResponse(buffer)) {
          std::memcpy(NeuronId, buffer + 17, 6);
          return 0;
        }
        polls = 0;  // any other message is dropped and the window starts again
        continue;
      }
      Sleep(kPollSleepMs);
      ++polls;
    }
  }
  return -3;
}
