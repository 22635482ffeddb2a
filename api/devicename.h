// devicename.h - the parts of a device name, taken apart without touching
// any device: the kind before the first '/' (a prefix of the kind table),
// then, as the kind's row says, the port number and the baud rate, or the
// device text.
//
//   "LDV/LON1:"     stream driver: three letters, one digit, a colon
//   "MIP/<device>"  driver library: the device text as it is
//   "SLTA/1", "LPS/2:38400"
//                   serial: a port number 1 to 255 (no leading zero), and
//                   after a ':' a baud rate of decimal digits only, not 0,
//                   that fits 32 bits; without ':' 19200
//
// Only the first NAME_CHARS characters of a name are read. A pure function:
// no lock, no trace, no platform call; safe on any thread.
#pragma once

#include <vplat/win32.h>

#include "conn/connection.h"

constexpr size_t NAME_CHARS = 63;
constexpr DWORD NAME_DEFAULT_BAUD = 19200;

enum eNameResult {
  NAME_OK = 0,
  NAME_NO_SLASH,      // no '/' among the characters read
  NAME_UNKNOWN_KIND,  // the kind is no prefix of the kind table (case counts)
  NAME_BAD_DEVICE,    // "LDV": the device text is no stream device name
  NAME_BAD_PORT,      // serial: the port text is no port number
  NAME_BAD_BAUD,      // serial: the rate text is empty or not a usable number
};

struct sDeviceName {
  const sKind* pKind = nullptr;  // the kind's row, once the kind is known
  BYTE nKind = 0;            // its nKind: KIND_NATIVE, KIND_SLTA or KIND_LPS
  int nAccessMode = 0;       // native: 0 stream driver ("LDV"), 1 driver library ("MIP")
  WCHAR szDevice[64] = {};   // native: the device text; serial: the port text
  DWORD nPort = 0;           // serial, when the port text is valid
  WCHAR szBaud[64] = {};     // serial: the rate text behind the ':' (empty without one)
  DWORD dwBaud = 0;          // serial, when the rate is valid
};

// Fills *out as far as the name allows: the row and nKind once the kind is known, the
// device or port text once the kind is known, szBaud with the rate text.
eNameResult ParseDeviceName(LPCWSTR name, sDeviceName* out);
