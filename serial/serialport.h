// serialport.h - line settings of a serial port opened for an interface.
#pragma once

#include <vplat/win32.h>

// Puts a freshly opened port into the one line setting of both link
// protocols: 8 data bits, no parity, one stop bit, no flow control, DTR and
// RTS off, reads that return at once, writes bounded to 500 ms. True only
// when SetCommState took the settings and the state read back runs at baud:
// a port may accept a rate it cannot run and keep another one.
BOOL ConfigurePort(HANDLE hPort, DWORD baud);
