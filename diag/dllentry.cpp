// Load and unload of libvelmor.so: the platform calls DllMain for process
// attach and detach, and for every thread started through CreateThread.
#include "diag/dllmain.h"

#include <vplat/hooks.h>

namespace {

HINSTANCE hThisModule = nullptr;

__attribute__((constructor)) void LibraryLoaded() {
  hThisModule = PlatModuleFromAddress(reinterpret_cast<const void*>(&LibraryLoaded));
  PlatRegisterDllMain(hThisModule, DllMain);
}

__attribute__((destructor)) void LibraryUnloaded() { PlatUnregisterDllMain(hThisModule); }

}  // namespace
