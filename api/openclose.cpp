// Opening and closing an interface on a connection, and the Neuron-ID query
// that every open makes.
#include <cstring>

#include "conn/connection.h"
#include "api/devicename.h"
#include "api/rxread.h"
#include "backend/ldv.h"
#include "trace/trace.h"
#include "serial/serialport.h"

namespace {

// The Neuron-ID query: a window of about a second per request, two requests,
// all within one deadline measured from the first request.
constexpr DWORD kQueryWindowMs = 1000;
constexpr int kQueryRequests = 2;
constexpr DWORD kPollSleepMs = 10;
constexpr int kReadsPerWindow = 100;  // about the window at one read per sleep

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

// The accepted answer; its bytes 17 to 22 are the Neuron ID.
bool IsNeuronIdResponse(const BYTE* b, WORD length) {
  return length >= 23 && b[0] == 0x16 && b[1] == 0x15 && (b[3] == 0x01 || b[3] == 0x09 || b[3] == 0x0B || b[3] == 0x11) &&
         b[4] == 0x07 && b[16] == 0x2D;  // 0x2D: read memory succeeded
}

}  // namespace

LONG cLdvHandle::OpenInterface(LPCWSTR name) {
  EnterCriticalSection(&csOpenClose);
  const LONG result = OpenLocked(name);
  // The application reads again: what the query left is its own.
  bQuerying.store(false);
  LeaveCriticalSection(&csOpenClose);
  return result;
}

LONG cLdvHandle::OpenLocked(LPCWSTR name) {
  if (name == nullptr) return LDV_OPEN_FAILED;
  if (bOpen.load()) {
    TraceText(LDV_TRACE_OPEN, LDV_ALREADY_OPEN, name);
    return LDV_ALREADY_OPEN;
  }
  // A new service begins only after the thread has ended the last one: a
  // close from the callback, or one that stopped waiting for a slow
  // callback, leaves that (and the release of the port or backend) to it.
  if (!WaitForThread(hEvIdle)) {
    TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, name);
    return LDV_OPEN_FAILED;
  }
  sDeviceName parsed;
  const eNameResult parse = ParseDeviceName(name, &parsed);
  if (parse == NAME_NO_SLASH) return LDV_OPEN_FAILED;
  if (parse == NAME_UNKNOWN_KIND) {
    TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, VTEXT("UNKNOWN DEVICE"));
    return LDV_OPEN_FAILED;
  }
  // The connection keeps the row from here on: the message thread serves
  // with it, the close releases with it, ldv_write frames with it.
  const sKind* kind = parsed.pKind;
  pKind.store(kind);
  nKind.store(kind->nKind);

  if (kind->nForm == NAME_FORM_PORT) {
    WCHAR portName[80];
    vtFormat(portName, 80, VTEXT("COM%s:"), parsed.szDevice);
    if (parse == NAME_BAD_PORT) {
      TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, portName);
      return LDV_OPEN_FAILED;
    }
    WCHAR why[128];
    if (parse == NAME_BAD_BAUD) {
      // Refused before the port is touched: an empty or zero rate would
      // hang up a real line, anything else is no rate at all.
      vtFormat(why, 128, VTEXT("BAD BAUD RATE: %s"), parsed.szBaud);
      TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, why);
      return LDV_OPEN_FAILED;
    }
    hPort = CreateFileW(portName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
    if (hPort == INVALID_HANDLE_VALUE) {
      TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, portName);
      return LDV_OPEN_FAILED;
    }
    if (!ConfigurePort(hPort, parsed.dwBaud)) {
      CloseHandle(hPort);
      hPort = INVALID_HANDLE_VALUE;
      vtFormat(why, 128, VTEXT("%s DOES NOT TAKE BAUD RATE %u"), portName, unsigned(parsed.dwBaud));
      TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, why);
      return LDV_OPEN_FAILED;
    }
  } else {
    // An "LDV" name that is no stream device name never reaches the file
    // system: it fails as a device that does not open.
    if (parse != NAME_OK || pLdv == nullptr || !pLdv->Open(parsed.szDevice, parsed.nAccessMode)) {
      // Release what a failed open may have made (data event, library).
      if (pLdv != nullptr && parse == NAME_OK) pLdv->Close();
      TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, VTEXT("PHYSLON.LPC"));
      return LDV_OPEN_FAILED;
    }
  }

  // Start of service, on a message thread that waits for it (started now
  // unless one runs). The thread clears both queues before it acknowledges,
  // so the Neuron-ID request written below can never be cleared away.
  if (!StartThread() && pLdv != nullptr) {
    ReleaseInterface();
    TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, name);
    return LDV_OPEN_FAILED;
  }
  bDeviceError.store(0);
  // Before bOpen: a read that finds the interface open finds the query too.
  bQuerying.store(true);
  bOpen.store(1);
  ResetEvent(hEvServing);
  SetEvent(hEvOpen);
  Sleep(HANDOFF_PAUSE_MS);
  WaitForThread(hEvServing);

  const LONG result = QueryNeuronId();

  if (kind->szDescription != nullptr) {
    vtCopyN(szDescription + VERSION_CHARS, 180, kind->szDescription);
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
  if (result != LDV_OK) CloseLocked();
  TraceText(LDV_TRACE_OPEN, result, name);
  return result;
}

LONG cLdvHandle::QueryNeuronId() {
  // The slot is looked up without the table lock: csOpenClose is held here,
  // and a connection's destruction takes csOpenClose with the table lock held.
  // The slot of a connection being opened does not change.
  int handle = -1;
  for (int i = 0; i < LDV_SLOTS && handle < 0; ++i)
    if (GetHandle(i) == this) handle = i;
  // The delivery puts the answer aside for the query from here on; other
  // messages stay in RxQueue, in order, for the application, which reads
  // once the open has returned.
  nQueryAnswer.store(0);
  pfnQueryAnswer.store(IsNeuronIdResponse);
  RxTaken();  // a thread that holds the interface off for room goes on
  const LONG result = PollNeuronId(handle);
  pfnQueryAnswer.store(nullptr);
  return result;
}

LONG cLdvHandle::PollNeuronId(int handle) {
  BYTE buffer[32];
  const DWORD start = GetTickCount();
  for (int request = 0; request < kQueryRequests; ++request) {
    BuildNeuronIdRequest(buffer);
    if (ldv_write(handle, buffer, 21) != LDV_OK) return LDV_DEVICE_ERROR;
    // Other messages do not move the window's end, so the whole query keeps
    // its one deadline. A window also makes at least its number of reads, so
    // that a thread kept from running does not lose its window unpolled.
    const DWORD windowEnd = start + DWORD(request + 1) * kQueryWindowMs;
    for (int reads = 1;; ++reads) {
      if (ReadReceived(this, buffer, sizeof buffer, true) == LDV_OK) {
        std::memcpy(NeuronId, buffer + 17, 6);
        return LDV_OK;
      }
      if (reads >= kReadsPerWindow && LONG(windowEnd - GetTickCount()) <= 0) break;
      Sleep(kPollSleepMs);
    }
  }
  return LDV_DEVICE_ERROR;
}
