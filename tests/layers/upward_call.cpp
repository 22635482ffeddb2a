// Code of the connection layer that calls the serial layer above it,
// declaring the function itself so that no include stops it. Linked into a
// shared object with -Wl,--no-undefined against only the layers below, as
// the build's link check links every layer, it must not link. With
// LAYER_CONTROL defined it calls only its own layer and must link.
#include "conn/connection.h"

#ifndef LAYER_CONTROL
BYTE RunSltaService(cLdvHandle* connection, HANDLE port);
#endif

int LayerProbe(int handle) {
#ifndef LAYER_CONTROL
  if (handle < 0) return RunSltaService(GetHandle(handle), nullptr);
#endif
  return FindHandle(GetHandle(handle));
}
