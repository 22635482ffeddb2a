// Load and unload of libvelmor.so: the platform calls DllMain for process
// attach and detach, and for every thread started through CreateThread
// (threads made otherwise, such as std::thread, are not announced).
//
// Order: the core's objects come before this file on the link line, so any
// static initialiser of theirs has run when the constructor below makes the
// process attach. At dlclose the destructor (process detach) runs before the
// library's static destructors; at exit() it runs after them, and after
// those of libstdc++ and of the platform. So everything that process detach
// still touches (the handle table, the trace, the platform's tables) must be
// trivially destructible or never destroyed.
#include "api/dllmain.h"

#include <vplat/hooks.h>

namespace {

HINSTANCE hThisModule = nullptr;

__attribute__((constructor)) void LibraryLoaded() {
  hThisModule = PlatModuleFromAddress(reinterpret_cast<const void*>(&LibraryLoaded));
  PlatRegisterDllMain(hThisModule, DllMain);
}

__attribute__((destructor)) void LibraryUnloaded() { PlatUnregisterDllMain(hThisModule); }

}  // namespace
