// Opening and closing an interface on a connection, and the Neuron-ID query
// that every open makes.
#include <cstring>

#include "api/connection.h"
#include "api/devicename.h"
#include "backend/ldv.h"
#include "diag/trace.h"
#include "serial/serialport.h"

namespace {

constexpr DWORD kHandOffPauseMs = 50;
// Upper bound for the message thread to acknowledge a hand-off; it normally
// answers within microseconds.
constexpr DWORD kHandOffLimitMs = 5000;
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
  sDeviceName parsed;
  const eNameResult parse = ParseDeviceName(name, &parsed);
  if (parse == NAME_NO_SLASH) return -1;
  if (parse == NAME_UNKNOWN_KIND) {
    TraceText('o', -1, u"UNKNOWN DEVICE");
    return -1;
  }
  nKind.store(parsed.nKind);

  if (parsed.nKind != KIND_NATIVE) {
    WCHAR portName[80];
    vtFormat(portName, 80, u"COM%s:", parsed.szDevice);
    if (parse == NAME_BAD_PORT) {
      TraceText('o', -1, portName);
      return -1;
    }
    WCHAR why[128];
    if (parse == NAME_BAD_BAUD) {
      // Refused before the port is touched: an empty or zero rate would
      // hang up a real line, anything else is no rate at all.
      vtFormat(why, 128, u"BAD BAUD RATE: %s", parsed.szBaud);
      TraceText('o', -1, why);
      return -1;
    }
    hPort = CreateFileW(portName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
    if (hPort == INVALID_HANDLE_VALUE) {
      TraceText('o', -1, portName);
      return -1;
    }
    if (!ConfigurePort(hPort, parsed.dwBaud)) {
      CloseHandle(hPort);
      hPort = INVALID_HANDLE_VALUE;
      vtFormat(why, 128, u"%s DOES NOT TAKE BAUD RATE %u", portName, unsigned(parsed.dwBaud));
      TraceText('o', -1, why);
      return -1;
    }
  } else {
    // An "LDV" name that is no stream device name never reaches the file
    // system: it fails as a device that does not open.
    if (parse != NAME_OK || pLdv == nullptr || !pLdv->Open(parsed.szDevice, parsed.nAccessMode)) {
      // Release what a failed open may have made (data event, library).
      if (pLdv != nullptr && parse == NAME_OK) pLdv->Close();
      TraceText('o', -1, u"PHYSLON.LPC");
      return -1;
    }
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
            nKind.load() == KIND_LPS ? u" : Serial LPS protocol" : u" : Serial SLTA/2 protocol");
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
      vtCopyN(szDescription + VERSION_CHARS, 256 - VERSION_CHARS, u" : ");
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
