// velmor_dll.h - Velmor.dll loaded at run time, its twelve exports looked up
// by name, as an application that loads it itself would.
#pragma once

#include <vplat/win32.h>
#include <velmor/ldv.h>

struct VelmorDll {
  HMODULE module = nullptr;
  decltype(&ldv_open) open = nullptr;
  decltype(&ldv_openex) openex = nullptr;
  decltype(&ldv_close) close = nullptr;
  decltype(&ldv_read) read = nullptr;
  decltype(&ldv_write) write = nullptr;
  decltype(&ldv_get_version) get_version = nullptr;
  decltype(&ldv_get_versionex) get_versionex = nullptr;
  decltype(&ldv_neuronIDex) neuron_idex = nullptr;
  decltype(&ldv_debugmode) debugmode = nullptr;
  decltype(&ldv_register) register_callback = nullptr;

  // Loads the DLL from the program's directory; false when it or an export
  // is missing.
  bool Load() {
    module = LoadLibraryExW(L"Velmor.dll", nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (module == nullptr) return false;
    open = Find<decltype(open)>("ldv_open");
    openex = Find<decltype(openex)>("ldv_openex");
    close = Find<decltype(close)>("ldv_close");
    read = Find<decltype(read)>("ldv_read");
    write = Find<decltype(write)>("ldv_write");
    get_version = Find<decltype(get_version)>("ldv_get_version");
    get_versionex = Find<decltype(get_versionex)>("ldv_get_versionex");
    neuron_idex = Find<decltype(neuron_idex)>("ldv_neuronIDex");
    debugmode = Find<decltype(debugmode)>("ldv_debugmode");
    register_callback = Find<decltype(register_callback)>("ldv_register");
    return open && openex && close && read && write && get_version && get_versionex && neuron_idex && debugmode &&
           register_callback;
  }

  template <class T>
  T Find(const char* name) {
    return reinterpret_cast<T>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
  }
};

// FreeLibrary on a thread of its own: true when it returned within the limit
// (a FreeLibrary that hangs in the loader lock fails the test instead of
// stopping it).
inline bool FreeLibraryWithin(HMODULE module, DWORD limitMs) {
  HANDLE thread = CreateThread(
      nullptr, 0, [](LPVOID m) -> DWORD { return FreeLibrary(static_cast<HMODULE>(m)) ? 0 : 1; }, module, 0,
      nullptr);
  if (thread == nullptr) return false;
  const bool returned = WaitForSingleObject(thread, limitMs) == WAIT_OBJECT_0;
  CloseHandle(thread);
  return returned;
}

// True once Velmor.dll is no longer loaded, within limitMs (a thread of the
// library that ends after the last FreeLibrary unloads it as it ends).
inline bool UnloadedWithin(DWORD limitMs) {
  for (DWORD waited = 0; GetModuleHandleW(L"Velmor.dll") != nullptr; waited += 10) {
    if (waited >= limitMs) return false;
    Sleep(10);
  }
  return true;
}
