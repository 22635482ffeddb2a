// drivers.cpp - driver shared objects: does one load, and if not, why.
#include "drivers.h"

#include <vplat/settings.h>
#include <vplat/win32.h>

#ifndef _WIN32
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#endif

namespace diagnose {

// These are endings: TryLoadDriver puts the driver's prefix in front, so that prefix "ABC" looks
// up "ABC_Init", "ABC_Deinit" and so on.
const std::vector<std::string>& StreamEntries() {
  static const std::vector<std::string> e = {"_Init", "_Deinit", "_Open", "_Close", "_Read", "_Write", "_IOControl"};
  return e;
}

const std::vector<std::string>& VniEntries() {
  static const std::vector<std::string> e = {"ldv_open_overlapped", "ldv_close", "ldv_read_overlapped",
                                             "ldv_write_overlapped", "ldv_io_control"};
  return e;
}

namespace {

#ifdef _WIN32

std::string SystemMessage(DWORD error) {
  char* text = nullptr;
  // With ALLOCATE_BUFFER the function stores the address of a new buffer in `text`, hence the cast
  // of a pointer to a pointer and the LocalFree below. IGNORE_INSERTS leaves marks such as %1
  // alone, as no arguments are passed for them.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string s = n && text ? std::string(text, n) : std::string();
  if (text) LocalFree(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  // For error 5 on an English system, "Access is denied.\r\n" has lost its ending and gives "error
  // 5: Access is denied". Without a system text only the number remains.
  return "error " + std::to_string(error) + (s.empty() ? "" : ": " + s);
}

#else

// Changes ASCII letters only, so the file name does not depend on the locale.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The platform's name rule: "C:\\x\\LDV_VNI.DLL" -> "libldv_vni.so"; a name
// that ends in ".so" or holds ".so." is used as it is.
std::string SharedObjectName(const std::string& name) {
  if ((name.size() >= 3 && name.compare(name.size() - 3, 3, ".so") == 0) || name.find(".so.") != std::string::npos)
    return name;
  const std::size_t cut = name.find_last_of("\\/");
  std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
  // Only a ".dll" ending is removed, in any case of letters; another one stays part of the name,
  // so "X.DRV" becomes "libx.drv.so".
  if (base.size() >= 4 && Lower(base.substr(base.size() - 4)) == ".dll") base.resize(base.size() - 4);
  return "lib" + Lower(base) + ".so";
}

bool IsFile(const std::string& path) {
  struct stat st{};
  // True for whatever stat can reach, a folder included. It follows links, so a link whose target
  // is gone counts as not there.
  return stat(path.c_str(), &st) == 0;
}

// The directory of the platform library, with a trailing '/'.
std::string PlatformDirectory() {
  Dl_info info{};
  // dladdr names the shared object that holds this function's address. When that fails, or the
  // path has no '/', the result is empty and the caller leaves this directory out.
  if (dladdr(reinterpret_cast<void*>(&PlatGetComPort), &info) == 0 || !info.dli_fname) return {};
  const std::string path = info.dli_fname;
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void* Open(const std::string& path, std::string& message) {
  // RTLD_NOW resolves the symbols at once, so an undefined function makes the load fail here, with
  // a message, and not at its first call. RTLD_LOCAL keeps the driver's symbols from serving
  // libraries loaded later.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    // Reading dlerror clears it, so it is called once and its text copied before another loader
    // call can replace it.
    const char* e = dlerror();
    message = e ? e : "the loader gives no reason";
  }
  return h;
}

// Loads as the platform's LoadLibraryW does: the loader's own search, then
// each directory of VELMOR_LIBRARY_PATH, then the platform library's own.
void* LoadLikeThePlatform(const std::string& file, DriverLoad& out) {
  std::string message;
  if (void* h = Open(file, message)) return h;
  if (file.find('/') != std::string::npos) {
    // A name with a '/' is not searched for by dlopen, so only two answers are left: the file is
    // there and does not load, or it is missing.
    if (IsFile(file)) out.loaderMessage = message;
    else out.searched.push_back(file);
    return nullptr;
  }
  // A message that is not "not found" means the loader found a file that
  // does not load (in LD_LIBRARY_PATH, say): that is the answer.
  if (message.find("No such file") == std::string::npos) {
    out.loaderMessage = message;
    return nullptr;
  }
  const char* ldPath = std::getenv("LD_LIBRARY_PATH");
  out.searched.push_back(std::string("the loader's search (") +
                         (ldPath && *ldPath ? "LD_LIBRARY_PATH=" + std::string(ldPath) + ", " : "") +
                         "the system's library folders)");
  std::vector<std::string> dirs;
  const char* env = std::getenv("VELMOR_LIBRARY_PATH");
  if (!env || !*env) out.searched.push_back("VELMOR_LIBRARY_PATH (not set)");
  if (env) {
    const std::string all = env;
    std::size_t start = 0;
    while (start <= all.size()) {
      std::size_t colon = all.find(':', start);
      if (colon == std::string::npos) colon = all.size();
      std::string dir = all.substr(start, colon - start);
      // Empty parts are skipped and each directory gets one '/' at its end: "/a::/b/" gives "/a/"
      // and "/b/".
      if (!dir.empty()) dirs.push_back(dir.back() == '/' ? dir : dir + "/");
      start = colon + 1;
    }
  }
  const std::string own = PlatformDirectory();
  if (!own.empty()) dirs.push_back(own);
  for (const std::string& dir : dirs) {
    const std::string path = dir + file;
    if (void* h = Open(path, message)) return h;
    // The first file found decides, even if it does not load; later directories are not tried, and
    // its message is the reason reported.
    if (IsFile(path)) {
      out.loaderMessage = message;
      return nullptr;
    }
    // The trailing '/' is taken off for display, except for the root directory, which would become
    // empty.
    out.searched.push_back((dir.size() > 1 ? dir.substr(0, dir.size() - 1) : dir) +
                           (dir == own ? " (beside libvelmor_platform.so)" : ""));
  }
  return nullptr;
}

#endif

}  // namespace

// Loads the library only to look up its entries, then releases it; its initialisers do run.
// `loads` is true even when entries are missing, so a caller has to look at `missing` too. On
// failure, loaderMessage or searched says why, which LoadFailure relies on.
DriverLoad TryLoadDriver(const std::string& dll, const std::string& prefix, const std::vector<std::string>& entries) {
  DriverLoad out;
#ifdef _WIN32
  out.file = dll;
  std::wstring wide(dll.begin(), dll.end());
  HMODULE h = LoadLibraryW(wide.c_str());
  if (!h) {
    // Taken straight after the failed load, before another call can overwrite it.
    const DWORD error = GetLastError();
    if (error == ERROR_MOD_NOT_FOUND) out.searched.push_back("the system's search for DLLs");
    else out.loaderMessage = SystemMessage(error);
    return out;
  }
  for (const std::string& e : entries)
    if (!GetProcAddress(h, (prefix + e).c_str())) out.missing.push_back(prefix + e);
  FreeLibrary(h);
#else
  out.file = SharedObjectName(dll);
  void* h = LoadLikeThePlatform(out.file, out);
  if (!h) return out;
  for (const std::string& e : entries)
    if (!dlsym(h, (prefix + e).c_str())) out.missing.push_back(prefix + e);
  dlclose(h);
#endif
  out.loads = true;
  return out;
}

#ifndef _WIN32
namespace {

std::string QueryString(HKEY key, const char16_t* name) {
  WCHAR buf[MAX_PATH] = {};
  // One WCHAR less than the zeroed buffer holds, so the text ends in a zero even if the registry
  // value was stored without one. A longer value makes the query fail and reads as "".
  DWORD type = 0, size = sizeof buf - sizeof(WCHAR);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return "";
  std::string out;
  for (const WCHAR* p = buf; *p; ++p) out += *p < 0x80 ? static_cast<char>(*p) : '?';
  return out;
}

}  // namespace

std::vector<StreamDriver> StreamDrivers() {
  std::vector<StreamDriver> out;
  HKEY root = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn", 0, KEY_READ, &root) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    WCHAR sub[256];
    // RegEnumKeyExW replaces this with the length of the name it wrote, so it must be set anew for
    // each key.
    DWORD cch = 256;
    if (RegEnumKeyExW(root, i, sub, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY key = nullptr;
    // A key that cannot be opened is passed over, while a failed enumeration, as after the last
    // key, ends the loop.
    if (RegOpenKeyExW(root, sub, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    StreamDriver d;
    for (const WCHAR* p = sub; *p; ++p) d.key += *p < 0x80 ? static_cast<char>(*p) : '?';
    d.prefix = QueryString(key, u"Prefix");
    d.dll = QueryString(key, u"Dll");
    DWORD index = 0, type = 0, size = sizeof index;
    if (RegQueryValueExW(key, u"Index", nullptr, &type, reinterpret_cast<BYTE*>(&index), &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof index)
      d.index = static_cast<long>(index);
    RegCloseKey(key);
    // A device name is made only from a three-letter prefix and a one-digit index: "ABC" and 1
    // give "LDV/ABC1:". Other drivers are listed without one.
    if (d.prefix.size() == 3 && d.index >= 0 && d.index <= 9)
      d.device = "LDV/" + d.prefix + std::to_string(d.index) + ":";
    // A key without a Dll value is still listed, but no load is tried for it.
    if (!d.dll.empty()) d.load = TryLoadDriver(d.dll, d.prefix, StreamEntries());
    out.push_back(d);
  }
  RegCloseKey(root);
  return out;
}
#endif

std::string LoadFailure(const DriverLoad& load) {
  // The loader's message goes first because `searched` may also hold directories passed before the
  // file turned up.
  if (!load.loaderMessage.empty()) return load.file + " does not load: " + load.loaderMessage;
  std::string s = load.file + " is not found: looked in ";
  // Joins the places as "a, b and c": no separator before the first, " and " before the last,
  // commas between the others.
  for (std::size_t i = 0; i < load.searched.size(); ++i)
    s += (i == 0 ? "" : i + 1 == load.searched.size() ? " and " : ", ") + load.searched[i];
  return s;
}

}  // namespace diagnose
