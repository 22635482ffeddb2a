// The kind table, and the services that the layers above the connection
// hand to it at load.
//
// A serial link protocol is one source pair in serial/ (its run-service
// function in serial/service.h, its longest message in serial/framing.h)
// and one row here.
#include "api/kinds.h"

#include <vplat/vtext.h>

#include <new>

#include "backend/ldv.h"
#include "backend/msgthread.h"
#include "serial/framing.h"
#include "serial/service.h"

namespace {

// The native kinds: the backend closes its device and driver library (in
// the child of a fork() only its own handles: the driver is the parent's).
void ReleaseBackend(cLdvHandle* c) {
  if (c->pLdv == nullptr) return;
  if (c->Inherited()) {
    c->pLdv->Forget();
  } else {
    c->pLdv->Close();
  }
}

// The serial kinds: the port the open opened.
void ReleasePort(cLdvHandle* c) {
  if (c->hPort != INVALID_HANDLE_VALUE) {
    CloseHandle(c->hPort);
    c->hPort = INVALID_HANDLE_VALUE;
  }
}

constexpr sKind kKinds[] = {
    {VTEXT("LDV"), KIND_NATIVE, NAME_FORM_STREAM, nullptr, 0, RunNativeService, ReleaseBackend},
    {VTEXT("MIP"), KIND_NATIVE, NAME_FORM_LIBRARY, nullptr, 0, RunNativeService, ReleaseBackend},
    {VTEXT("SLTA"), KIND_SLTA, NAME_FORM_PORT, VTEXT(" : Serial SLTA/2 protocol"), SLTA_MAX_MESSAGE, RunSltaService,
     ReleasePort},
    {VTEXT("LPS"), KIND_LPS, NAME_FORM_PORT, VTEXT(" : Serial LPS protocol"), LPS_MAX_MESSAGE, RunLpsService, ReleasePort},
};

cLdv* NewBackend() { return new (std::nothrow) cLdv(); }
void DeleteBackend(cLdv* backend) { delete backend; }

constexpr sConnServices kServices = {ReadOvl2, NewBackend, DeleteBackend};

// Handed during the library's static initialisation: before its entry point
// runs (libvelmor.so) and before a white-box test makes a connection.
[[maybe_unused]] const bool bServicesHanded = (SetConnectionServices(&kServices), true);

}  // namespace

const sKind* FindKind(LPCWSTR prefix) {
  for (const sKind& kind : kKinds)
    if (vtCmp(prefix, kind.szPrefix) == 0) return &kind;
  return nullptr;
}
