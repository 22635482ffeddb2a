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
// Only the first NAME_CHARS characters of a name are read (and whether a
// next one follows, which a kind may refuse as NAME_TOO_LONG). A pure function:
// no lock, no trace, no platform call; safe on any thread.
#pragma once

#include <vplat/win32.h>

#include "conn/backend.h"

constexpr size_t NAME_CHARS = 63;
constexpr DWORD NAME_DEFAULT_BAUD = 19200;

// Fills *out as far as the name allows: the row and nKind once the kind is
// known, then what the row's pfnParse takes from the rest: the device or
// port text, szBaud with the rate text. (sDeviceName and eNameResult are
// the backend interface's, conn/backend.h.)
eNameResult ParseDeviceName(LPCWSTR name, sDeviceName* out);

// The name forms, each a row's pfnParse: the rest of the name behind the '/'.
// A registered stream device: three letters, a digit, a colon (mode 0).
eNameResult ParseStreamName(LPCWSTR rest, sDeviceName* out);
// The driver library's device text, as it is (mode 1).
eNameResult ParseLibraryName(LPCWSTR rest, sDeviceName* out);
// A serial port number 1 to 255, then ':' and a baud rate (19200 without).
eNameResult ParsePortName(LPCWSTR rest, sDeviceName* out);
