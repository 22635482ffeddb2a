// Fuzz target: the device-name parser. The input is UTF-16LE text (an odd
// last byte is left out). Checks that the parse is the same when repeated and
// that what it accepts has the form it promises.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "conn/connection.h"
#include "api/devicename.h"
#include "conn/backend.h"

namespace {

bool Terminated(const WCHAR* s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (s[i] == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string name(size / 2, u'\0');
  for (std::size_t i = 0; i < name.size(); ++i) name[i] = char16_t(data[2 * i] | data[2 * i + 1] << 8);
  sDeviceName a, b;
  const eNameResult ra = ParseDeviceName(name.c_str(), &a);
  const eNameResult rb = ParseDeviceName(name.c_str(), &b);
  // Field by field: the structure has padding that no parse writes.
  if (ra != rb || a.nKind != b.nKind || a.nAccessMode != b.nAccessMode || a.nPort != b.nPort ||
      a.dwBaud != b.dwBaud || std::memcmp(a.szDevice, b.szDevice, sizeof a.szDevice) != 0 ||
      std::memcmp(a.szBaud, b.szBaud, sizeof a.szBaud) != 0)
    std::abort();
  if (!Terminated(a.szDevice, 64) || !Terminated(a.szBaud, 64)) std::abort();
  if (ra == NAME_OK) {
    if (a.nKind == KIND_SLTA || a.nKind == KIND_LPS) {
      if (a.nPort < 1 || a.nPort > 255 || a.dwBaud == 0) std::abort();
    } else if (a.nKind == KIND_NET) {
      // The rest of a NET name is the link's to check at its open.
    } else if (a.nKind != KIND_NATIVE || (a.nAccessMode != 0 && a.nAccessMode != 1)) {
      std::abort();
    }
  }
  return 0;
}
