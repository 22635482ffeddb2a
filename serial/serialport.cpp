#include "serial/serialport.h"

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
