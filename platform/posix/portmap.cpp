// portmap.cpp - the serial port map: PlatSetComPort, then VELMOR_COMn, then
// the registry, then the user's and the system's port-map files
// (portfile.cpp), then /dev/ttyS(n-1) (vplat/settings.h).
#include "portmap.h"

#include "devices.h"

#include <vplat/settings.h>
#include <vplat/vtext.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace vplat {
namespace {

// Turns a COM port number into a device path by asking a fixed series of sources and stopping at
// the first that names one, and reports the path, its source, the state of the settings files and
// the process that has the device locked. PlatGetComPort and PlatGetComPortHolder both resolve
// through ComPortPath, so they follow the same order. Only the paths given to PlatSetComPort are
// kept here, in a map guarded by g_mapLock; the other sources are asked again at each lookup that
// gets as far as them.
std::mutex g_mapLock;
// The caller must hold g_mapLock for as long as it uses the returned reference or an iterator into
// the map.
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
    // The lock ends with this block, before the registry and the files are asked. PortFromFile may
    // write a debug line whose sink asks for a port again, and this mutex cannot be taken twice by
    // one thread.
    std::lock_guard<std::mutex> lock(g_mapLock);
    auto it = Settings().find(n);
    if (it != Settings().end()) {
      from(PLAT_PORT_FROM_SETTING);
      return it->second;
    }
  }
  const std::string var = "VELMOR_COM" + std::to_string(n);
  // A variable that is set but empty counts as not set, and the search goes on.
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
  std::string path;
  if (PortFromFile(PortFile::kUser, n, &path)) {
    from(PLAT_PORT_FROM_USER_FILE);
    return path;
  }
  if (PortFromFile(PortFile::kSystem, n, &path)) {
    from(PLAT_PORT_FROM_SYSTEM_FILE);
    return path;
  }
  from(PLAT_PORT_FROM_DEFAULT);
  // Device numbers start at 0, so COM1 is /dev/ttyS0. With n = 0 the unsigned subtraction would
  // wrap, hence the range checks in the exported functions.
  return "/dev/ttyS" + std::to_string(n - 1);
}

}  // namespace vplat

namespace vplat {

long LockHolderOf(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
  // Lines such as "3: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF": the
  // holder's pid, then the locked inode as major:minor (hex) of its file
  // system and inode number. Lines of waiters ("3: -> FLOCK ...") name no
  // holder.
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string id, type, mode, access, where;
    long pid = 0;
    // On a waiter's line the second field is "->", so this test drops it.
    if (!(fields >> id >> type) || type != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> where)) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    // Inode numbers repeat across file systems, so the device must match too: "00:05:87" is inode
    // 87 on device 0:5. The comparison uses st_dev, the file system that holds the device node,
    // not the device the node stands for.
    if (major == ::major(st.st_dev) && minor == ::minor(st.st_dev) && inode == st.st_ino) return pid;
  }
  return 0;
}

}  // namespace vplat

extern "C" {

// A null path removes the setting, so the next source in order decides again. Port numbers out of
// range are ignored.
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
  // The size is stored before the buffer is checked, so a null buffer with cbPath 0 serves as a
  // size query: "/dev/ttyS0" needs 11 bytes.
  if (pcbNeeded) *pcbNeeded = needed;
  if (cbPath < needed) {
    if (cbPath) pszPath[0] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(pszPath, path.c_str(), needed);
  return source;
}

BOOL PlatGetSettingsFile(DWORD dwSource, char* pszPath, DWORD cbPath, char* pszProblem, DWORD cbProblem) {
  if ((!pszPath && cbPath) || (!pszProblem && cbProblem)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Both texts are emptied first, so the failures below leave empty strings behind.
  if (cbPath) pszPath[0] = 0;
  if (cbProblem) pszProblem[0] = 0;
  std::string path, problem;
  if (dwSource == PLAT_PORT_FROM_USER_FILE || dwSource == PLAT_PORT_FROM_SYSTEM_FILE) {
    const vplat::PortFileState state =
        vplat::PortFileNow(dwSource == PLAT_PORT_FROM_USER_FILE ? vplat::PortFile::kUser : vplat::PortFile::kSystem);
    path = state.path;
    problem = state.problem;
  } else if (dwSource == PLAT_PORT_FROM_REGISTRY) {
    // This is the state recorded when the library was loaded, whereas the port-map files above are
    // checked afresh on each call.
    const vplat::PortFileState state = vplat::RegistryFileAtLoad();
    path = state.path;
    problem = state.problem;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (path.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // Both sizes are checked before either text is copied. Even an empty problem needs one byte for
  // its terminator.
  if (path.size() >= cbPath || problem.size() >= cbProblem) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(pszPath, path.c_str(), path.size() + 1);
  std::memcpy(pszProblem, problem.c_str(), problem.size() + 1);
  return TRUE;
}

BOOL PlatGetComPortHolder(DWORD nPort, DWORD* pdwProcessId, char* pszCommand, DWORD cbCommand) {
  if (nPort < 1 || nPort > vplat::kMaxComPort || (!pszCommand && cbCommand)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (pszCommand && cbCommand) pszCommand[0] = 0;
  const long pid = vplat::LockHolderOf(vplat::ComPortPath(nPort, nullptr));
  if (pid <= 0) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  if (pdwProcessId) *pdwProcessId = DWORD(pid);
  if (pszCommand && cbCommand) {
    std::string command;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    // If the process has ended by now, the name stays empty and the call still succeeds with the
    // pid.
    std::getline(comm, command);
    // A long name is cut, not refused: with cbCommand 5, four characters and the terminator are
    // written.
    const std::size_t n = std::min<std::size_t>(command.size(), cbCommand - 1);
    std::memcpy(pszCommand, command.data(), n);
    pszCommand[n] = 0;
  }
  return TRUE;
}

}  // extern "C"
