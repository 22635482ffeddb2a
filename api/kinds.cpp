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
#include "net/link.h"
#include "serial/framing.h"
#include "serial/service.h"

namespace {

constexpr sKind kKinds[] = {
    {VTEXT("LDV"), KIND_NATIVE, 0, ParseStreamName, OpenNativeLink, nullptr},
    {VTEXT("MIP"), KIND_NATIVE, 0, ParseLibraryName, OpenNativeLink, nullptr},
    {VTEXT("SLTA"), KIND_SLTA, SLTA_MAX_MESSAGE, ParsePortName, OpenSltaLink, nullptr},
    {VTEXT("LPS"), KIND_LPS, LPS_MAX_MESSAGE, ParsePortName, OpenLpsLink, nullptr},
    // The longest message comes with the daemon's hello.
    {VTEXT("NET"), KIND_NET, 0, ParseNetName, OpenNetLink, IdentifyNetLink},
};

// The tools' list of kinds (<velmor/ldvkinds.h>) has a row for each of
// these (tests/api/kinds.cpp compares them).
static_assert(std::size(kKinds) == LDV_KIND_COUNT, "the kind table and <velmor/ldvkinds.h> differ");

constexpr sConnServices kServices = {ReadOvl2};

}  // namespace

void StartLibrary() { SetConnectionServices(&kServices); }

const sKind* FindKind(LPCWSTR prefix) {
  for (const sKind& kind : kKinds)
    if (vtCmp(prefix, kind.szPrefix) == 0) return &kind;
  return nullptr;
}
