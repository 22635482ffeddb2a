// module.cpp - LoadLibraryW and friends on the dynamic loader.
//
// An HMODULE is the loader's handle, which in glibc is the object's
// struct link_map: the same value that the module snapshot (toolhelp.cpp)
// and PlatModuleFromAddress (dllmain.cpp) report, so the three agree.
//
// Name rule (see vplat/win32.h): "C:\\x\\LDV_VNI.DLL" -> "libldv_vni.so";
// a name that ends in ".so" or holds ".so." goes to the loader unchanged.
// Search order for a mapped name without a '/': the loader's own search
// (LD_LIBRARY_PATH, the RUNPATH of libvelmor_platform.so, the system
// directories), then each directory of VELMOR_LIBRARY_PATH (colon
// separated), then the directory that holds libvelmor_platform.so itself.
// "KERNEL32" (any case, ".dll" or not) is the platform library itself.
#include "module_internal.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace vplat {
namespace {

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool EndsWithNoCase(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  return s.size() >= n && Lower(s.substr(s.size() - n)) == tail;
}

bool IsSharedObjectName(const std::string& s) {
  return (s.size() >= 3 && s.compare(s.size() - 3, 3, ".so") == 0) ||
         s.find(".so.") != std::string::npos;
}

struct ModuleState {
  std::mutex lock;
  std::set<std::string> hidden;        // mapped names (MapLibraryName)
  std::map<void*, unsigned> loadRefs;  // LoadLibraryW references per handle
};

ModuleState& State() {
  // Never destroyed: drivers may be freed from other static destructors.
  static ModuleState* s = new ModuleState;
  return *s;
}

// The directory of the platform library (with a trailing '/'), found from
// the address of one of its own functions.
std::string PlatformDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&MapLibraryName), &info) == 0 || !info.dli_fname)
    return {};
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void* OpenSelf() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&MapLibraryName), &info) == 0 || !info.dli_fname)
    return nullptr;
  return dlopen(info.dli_fname, RTLD_NOW | RTLD_LOCAL);
}

void* OpenMapped(const std::string& file) {
  if (void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
  if (file.find('/') != std::string::npos) return nullptr;
  if (const char* env = std::getenv("VELMOR_LIBRARY_PATH")) {
    std::string dirs = env;
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t colon = dirs.find(':', start);
      if (colon == std::string::npos) colon = dirs.size();
      std::string dir = dirs.substr(start, colon - start);
      if (!dir.empty()) {
        if (dir.back() != '/') dir += '/';
        if (void* h = dlopen((dir + file).c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
      }
      start = colon + 1;
    }
  }
  std::string own = PlatformDirectory();
  if (!own.empty())
    if (void* h = dlopen((own + file).c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
  return nullptr;
}

struct FindArgs {
  const link_map* wanted;
  const link_map* first;
  bool found;
};

// Runs under the loader's list lock (held by dl_iterate_phdr), so walking
// the link-map chain cannot race with a load or an unload.
int FindInChain(dl_phdr_info*, size_t, void* data) {
  auto* a = static_cast<FindArgs*>(data);
  for (const link_map* m = a->first; m; m = m->l_next)
    if (m == a->wanted) {
      a->found = true;
      break;
    }
  return 1;  // one call is enough: the chain is walked in full
}

}  // namespace

std::string MapLibraryName(const std::string& name) {
  if (IsSharedObjectName(name)) return name;
  size_t cut = name.find_last_of("\\/");
  std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
  if (EndsWithNoCase(base, ".dll")) base.resize(base.size() - 4);
  return "lib" + Lower(base) + ".so";
}

const link_map* MainLinkMap() {
  static const link_map* main = [] {
    link_map* m = nullptr;
    void* h = dlopen(nullptr, RTLD_NOW);
    if (h && dlinfo(h, RTLD_DI_LINKMAP, &m) != 0) m = nullptr;
    return m;
  }();
  return main;
}

bool IsLoadedModule(HMODULE h) {
  if (!h) return false;
  FindArgs args{static_cast<const link_map*>(h), MainLinkMap(), false};
  if (!args.first) return false;
  dl_iterate_phdr(&FindInChain, &args);
  return args.found;
}

}  // namespace vplat

using namespace vplat;

extern "C" {

VPLAT_API void PlatSetModuleHidden(LPCWSTR lpLibFileName, BOOL bHidden) {
  if (!lpLibFileName) return;
  std::string key = MapLibraryName(vt::ToUtf8(lpLibFileName));
  ModuleState& s = State();
  std::lock_guard<std::mutex> g(s.lock);
  if (bHidden)
    s.hidden.insert(key);
  else
    s.hidden.erase(key);
}

VPLAT_API HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
  if (!lpLibFileName || !*lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string file = MapLibraryName(vt::ToUtf8(lpLibFileName));
  ModuleState& s = State();
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (s.hidden.count(file)) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
  }
  void* h = file == "libkernel32.so" ? OpenSelf() : OpenMapped(file);
  if (!h) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(s.lock);
  ++s.loadRefs[h];
  return h;
}

VPLAT_API FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (!lpProcName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A stale or made-up handle would crash dlsym: only loaded objects pass.
  if (!IsLoadedModule(hModule)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* p = dlsym(hModule, lpProcName);
  if (!p) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(p);
}

VPLAT_API FARPROC GetProcAddressW(HMODULE hModule, LPCWSTR lpProcName) {
  if (!lpProcName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return GetProcAddress(hModule, vt::ToUtf8(lpProcName).c_str());
}

// Only references taken by LoadLibraryW can be given back: a module handle
// from a snapshot, or one freed once too often, fails instead of unloading
// an object that someone else still uses.
VPLAT_API BOOL FreeLibrary(HMODULE hLibModule) {
  ModuleState& s = State();
  {
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.loadRefs.find(hLibModule);
    if (it == s.loadRefs.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (--it->second == 0) s.loadRefs.erase(it);
  }
  dlclose(hLibModule);
  return TRUE;
}

}  // extern "C"
