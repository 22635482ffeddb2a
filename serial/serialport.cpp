#include "serial/serialport.h"

#include <vplat/settings.h>

#include <new>

#include "conn/connection.h"
#include "serial/framing.h"
#include "trace/trace.h"

BOOL ConfigurePort(HANDLE hPort, DWORD baud) {
  SetCommMask(hPort, EV_RXCHAR);
  SetupComm(hPort, 4096, 4096);
  COMMTIMEOUTS timeouts = {MAXDWORD, 0, 0, 0, 500};
  SetCommTimeouts(hPort, &timeouts);
  DCB dcb = {};
  dcb.DCBlength = 28;
  GetCommState(hPort, &dcb);
  dcb.BaudRate = baud;
  dcb.fOutxCtsFlow = 0;
  dcb.fOutxDsrFlow = 0;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fDsrSensitivity = 0;
  dcb.fOutX = 0;
  dcb.fInX = 0;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fBinary = 1;
  dcb.fParity = 1;
  dcb.XonLim = 100;
  dcb.XoffLim = 100;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  if (!SetCommState(hPort, &dcb)) return FALSE;
  DCB now = {};
  now.DCBlength = 28;
  return GetCommState(hPort, &now) && now.BaudRate == baud;
}

LONG cPortLink::Write(cLdvHandle* c, const BYTE* data, DWORD length) {
  // Only the message proper (its two header bytes and L bytes) is queued:
  // bytes behind it are never framed, and a longer record could never be
  // taken from the queue.
  if (!FramableMessage(data, length, nMaxMessage)) {
    SetEvent(c->TxPendingEvent());
    return 0;
  }
  return c->QueueTx(data, WORD(data[1] + 2)) ? 1 : 0;
}

bool cPortLink::Describe(WCHAR* text, size_t chars) {
  vtCopyN(text, chars, szDescription);
  return true;
}

void cPortLink::Release() {
  if (hPort != INVALID_HANDLE_VALUE) {
    CloseHandle(hPort);
    hPort = INVALID_HANDLE_VALUE;
  }
}

LONG OpenPortLink(const sDeviceName& name, eNameResult parse, std::unique_ptr<cLink>* link, PFN_RUN_SERVICE run,
                  LPCWSTR description) {
  WCHAR portName[80];
  vtFormat(portName, 80, VTEXT("COM%s:"), name.szDevice);
  if (parse == NAME_BAD_PORT) {
    TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, portName);
    return LDV_OPEN_FAILED;
  }
  WCHAR why[128];
  if (parse == NAME_BAD_BAUD) {
    // Refused before the port is touched: an empty or zero rate would
    // hang up a real line, anything else is no rate at all.
    vtFormat(why, 128, VTEXT("BAD BAUD RATE: %s"), name.szBaud);
    TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, why);
    return LDV_OPEN_FAILED;
  }
  HANDLE port =
      CreateFileW(portName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (port == INVALID_HANDLE_VALUE) {
    // Another process holds the port: refused at once, naming the holder
    // where the platform knows it.
    if (GetLastError() == ERROR_SHARING_VIOLATION) {
      DWORD pid = 0;
      char command[32];
      if (PlatGetComPortHolder(name.nPort, &pid, command, sizeof command))
        vtFormat(why, 128, VTEXT("%s IN USE BY PROCESS %u (%hs)"), portName, unsigned(pid), command);
      else
        vtFormat(why, 128, VTEXT("%s IN USE BY ANOTHER PROGRAM"), portName);
      TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, why);
      return LDV_OPEN_FAILED;
    }
    TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, portName);
    return LDV_OPEN_FAILED;
  }
  if (!ConfigurePort(port, name.dwBaud)) {
    CloseHandle(port);
    vtFormat(why, 128, VTEXT("%s DOES NOT TAKE BAUD RATE %u"), portName, unsigned(name.dwBaud));
    TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, why);
    return LDV_OPEN_FAILED;
  }
  link->reset(new (std::nothrow) cPortLink(port, run, description, name.pKind->nMaxMessage));
  if (*link == nullptr) {
    CloseHandle(port);
    TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, portName);
    return LDV_OPEN_FAILED;
  }
  return LDV_OK;
}
