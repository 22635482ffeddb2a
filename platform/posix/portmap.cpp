// portmap.cpp - the serial port map: PlatSetComPort, then VELMOR_COMn, then
// the registry, then /dev/ttyS(n-1) (vplat/settings.h).
#include "portmap.h"

#include "devices.h"

#include <vplat/settings.h>
#include <vplat/vtext.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace vplat {
namespace {

std::mutex g_mapLock;
std::map<DWORD, std::string>& Settings() {
  static auto* map = new std::map<DWORD, std::string>;  // lives to process exit
  return *map;
}

}  // namespace

std::string ComPortPath(DWORD n, DWORD* source) {
  auto from = [source](DWORD s) {
    if (source) *source = s;
  };
  {
    std::lock_guard<std::mutex> lock(g_mapLock);
    auto it = Settings().find(n);
    if (it != Settings().end()) {
      from(PLAT_PORT_FROM_SETTING);
      return it->second;
    }
  }
  const std::string var = "VELMOR_COM" + std::to_string(n);
  if (const char* env = std::getenv(var.c_str()); env && *env) {
    from(PLAT_PORT_FROM_ENVIRONMENT);
    return env;
  }
  std::u16string value;
  const std::u16string valueName = u"COM" + vt::FromUtf8(std::to_string(n));
  if (RegistryReadString(u"Software\\Velmor\\Ports", valueName.c_str(), &value) &&
      !value.empty()) {
    from(PLAT_PORT_FROM_REGISTRY);
    return vt::ToUtf8(value);
  }
  from(PLAT_PORT_FROM_DEFAULT);
  return "/dev/ttyS" + std::to_string(n - 1);
}

}  // namespace vplat

extern "C" {

void PlatSetComPort(DWORD nPort, const char* pszDevicePath) {
  if (nPort < 1 || nPort > vplat::kMaxComPort) return;
  std::lock_guard<std::mutex> lock(vplat::g_mapLock);
  if (pszDevicePath)
    vplat::Settings()[nPort] = pszDevicePath;
  else
    vplat::Settings().erase(nPort);
}

DWORD PlatGetComPort(DWORD nPort, char* pszPath, DWORD cbPath, DWORD* pcbNeeded) {
  if (nPort < 1 || nPort > vplat::kMaxComPort || (!pszPath && cbPath)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD source = 0;
  const std::string path = vplat::ComPortPath(nPort, &source);
  const DWORD needed = DWORD(path.size() + 1);
  if (pcbNeeded) *pcbNeeded = needed;
  if (cbPath < needed) {
    if (cbPath) pszPath[0] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(pszPath, path.c_str(), needed);
  return source;
}

}  // extern "C"
