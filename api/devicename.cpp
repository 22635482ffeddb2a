// Taking a device name apart; see devicename.h for the forms.
#include "api/devicename.h"

#include <vplat/vtext.h>

#include "api/kinds.h"

namespace {

constexpr DWORD kMaxPort = 255;

bool IsDigit(WCHAR c) { return c >= VTEXT('0') && c <= VTEXT('9'); }
bool IsLetter(WCHAR c) { return (c >= VTEXT('A') && c <= VTEXT('Z')) || (c >= VTEXT('a') && c <= VTEXT('z')); }

// "COMn:" takes n from 1 to 255 written without a leading zero.
bool ParsePort(const WCHAR* text, DWORD* port) {
  if (!IsDigit(text[0]) || text[0] == VTEXT('0')) return false;
  DWORD n = 0;
  int digits = 0;
  for (const WCHAR* p = text; *p; ++p) {
    if (!IsDigit(*p) || ++digits > 3) return false;
    n = n * 10 + DWORD(*p - VTEXT('0'));
  }
  if (n > kMaxPort) return false;
  *port = n;
  return true;
}

// Decimal digits only: no blank, no sign, not empty, not 0, within 32 bits.
bool ParseBaud(const WCHAR* text, DWORD* baud) {
  if (text[0] == 0) return false;
  unsigned long long n = 0;
  for (const WCHAR* p = text; *p; ++p) {
    if (!IsDigit(*p)) return false;
    n = n * 10 + unsigned(*p - VTEXT('0'));
    if (n > 0xFFFFFFFFull) return false;
  }
  if (n == 0) return false;
  *baud = DWORD(n);
  return true;
}

// A registered stream device is named by its prefix, its index and a colon.
bool IsStreamDeviceName(const WCHAR* text) {
  return IsLetter(text[0]) && IsLetter(text[1]) && IsLetter(text[2]) && IsDigit(text[3]) &&
         text[4] == VTEXT(':') && text[5] == 0;
}

}  // namespace

eNameResult ParseDeviceName(LPCWSTR name, sDeviceName* out) {
  *out = sDeviceName{};
  if (name == nullptr) return NAME_NO_SLASH;
  WCHAR work[NAME_CHARS + 1];
  vtCopyN(work, NAME_CHARS + 1, name);
  // One character more is looked at: whether there was more than was read.
  out->bTooLong = vtLen(work) == NAME_CHARS && name[NAME_CHARS] != 0;
  WCHAR* slash = const_cast<WCHAR*>(vtChr(work, VTEXT('/')));
  if (slash == nullptr) return NAME_NO_SLASH;
  *slash = 0;

  const sKind* kind = FindKind(work);
  if (kind == nullptr) return NAME_UNKNOWN_KIND;
  out->pKind = kind;
  out->nKind = kind->nKind;
  return kind->pfnParse(slash + 1, out);
}

eNameResult ParsePortName(LPCWSTR rest, sDeviceName* out) {
  WCHAR device[NAME_CHARS + 1];
  vtCopyN(device, NAME_CHARS + 1, rest);
  WCHAR* colon = const_cast<WCHAR*>(vtChr(device, VTEXT(':')));
  if (colon != nullptr) {
    *colon = 0;
    vtCopyN(out->szBaud, 64, colon + 1);
  }
  vtCopyN(out->szDevice, 64, device);
  if (!ParsePort(device, &out->nPort)) return NAME_BAD_PORT;
  if (colon == nullptr) {
    out->dwBaud = NAME_DEFAULT_BAUD;
    return NAME_OK;
  }
  return ParseBaud(out->szBaud, &out->dwBaud) ? NAME_OK : NAME_BAD_BAUD;
}

eNameResult ParseStreamName(LPCWSTR rest, sDeviceName* out) {
  out->nAccessMode = 0;
  vtCopyN(out->szDevice, 64, rest);
  return IsStreamDeviceName(out->szDevice) ? NAME_OK : NAME_BAD_DEVICE;
}

eNameResult ParseLibraryName(LPCWSTR rest, sDeviceName* out) {
  out->nAccessMode = 1;
  vtCopyN(out->szDevice, 64, rest);
  return NAME_OK;
}
