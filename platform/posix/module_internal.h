// module_internal.h - the loader helpers that module.cpp shares with the
// module snapshot (toolhelp.cpp) and the DllMain dispatch (dllmain.cpp).
#pragma once

#include <vplat/win32.h>

#include <string>

struct link_map;

namespace vplat {

// The shared-object file name for a Windows library name (see win32.h).
std::string MapLibraryName(const std::string& name);
// The link map of the main program, head of the loader's chain.
const link_map* MainLinkMap();
// True while h is the link map of a loaded object of the main namespace.
bool IsLoadedModule(HMODULE h);

}  // namespace vplat
