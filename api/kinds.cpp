// The kind table, and the start function that hands the connection the
// services of the layers above it.
//
// A serial link protocol is one source pair in serial/ (its open and
// run-service function in serial/service.h, its longest message in
// serial/framing.h) and one row here.
#include "api/kinds.h"

#include <velmor/ldvkinds.h>
#include <vplat/vtext.h>

#include <iterator>

#include "api/devicename.h"
#include "backend/ldv.h"
#include "backend/msgthread.h"
#include "serial/framing.h"
#include "serial/service.h"

namespace {

constexpr sKind kKinds[] = {
    {VTEXT("LDV"), KIND_NATIVE, 0, ParseStreamName, OpenNativeLink, nullptr},
    {VTEXT("MIP"), KIND_NATIVE, 0, ParseLibraryName, OpenNativeLink, nullptr},
    {VTEXT("SLTA"), KIND_SLTA, SLTA_MAX_MESSAGE, ParsePortName, OpenSltaLink, nullptr},
    {VTEXT("LPS"), KIND_LPS, LPS_MAX_MESSAGE, ParsePortName, OpenLpsLink, nullptr},
};

// The tools' list of kinds (<velmor/ldvkinds.h>) says what this table does.
constexpr bool SamePrefix(const char* a, LPCWSTR b) {
  for (; *a != 0 || *b != 0; ++a, ++b)
    if (WCHAR(*a) != *b) return false;
  return true;
}
constexpr bool MatchesPublicList() {
  int matched = 0;
  for (const sKind& kind : kKinds) {
    for (const ldv_kind& listed : ldv_kinds) {
      if (!SamePrefix(listed.prefix, kind.szPrefix)) continue;
      const ldv_name_form form = kind.pfnParse == ParsePortName      ? LDV_NAME_PORT
                                 : kind.pfnParse == ParseLibraryName ? LDV_NAME_LIBRARY
                                                                     : LDV_NAME_STREAM;
      if (listed.max_message != kind.nMaxMessage || listed.form != form) return false;
      ++matched;
    }
  }
  return matched == LDV_KIND_COUNT && std::size(kKinds) == LDV_KIND_COUNT;
}
static_assert(MatchesPublicList(), "the kind table and <velmor/ldvkinds.h> differ");

constexpr sConnServices kServices = {ReadOvl2};

}  // namespace

void StartLibrary() { SetConnectionServices(&kServices); }

const sKind* FindKind(LPCWSTR prefix) {
  for (const sKind& kind : kKinds)
    if (vtCmp(prefix, kind.szPrefix) == 0) return &kind;
  return nullptr;
}
