// portmap.h - which device file a serial port "COMn:" is (portmap.cpp). The
// one answer that both the port's open and PlatGetComPort give.
#pragma once

#include <vplat/win32.h>

#include <map>
#include <string>
#include <string_view>

namespace vplat {

constexpr DWORD kMaxComPort = 255;

// The device path of port n (1..kMaxComPort), and in *source, when given,
// where it comes from (PLAT_PORT_FROM_*).
std::string ComPortPath(DWORD n, DWORD* source);

// The port-map files (portfile.cpp): the user's, then the system's.
enum class PortFile { kUser = 0, kSystem = 1 };

// Parses the text of a port-map file: true with every port's path, or false
// with why it cannot be taken ("line 4: ...").
bool ParsePortMap(std::string_view bytes, std::map<DWORD, std::string>* ports, std::string* problem);

// The device path that file gives port n, when it is loaded and names n.
bool PortFromFile(PortFile which, DWORD n, std::string* path);

struct PortFileState {
  std::string path;     // the file looked at; empty when none is
  std::string problem;  // why it is not loaded; empty when it is, or is not there
};
PortFileState PortFileNow(PortFile which);

// The VELMOR_REGISTRY file as the platform's load found it (registry.cpp):
// its path (empty when none was named) and why it was not loaded.
PortFileState RegistryFileAtLoad();

// The process that holds the advisory lock of the device at path (its
// symbolic links followed), from /proc/locks; 0 when none does.
long LockHolderOf(const std::string& path);

}  // namespace vplat
