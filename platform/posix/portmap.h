// portmap.h - which device file a serial port "COMn:" is (portmap.cpp). The
// one answer that both the port's open and PlatGetComPort give.
#pragma once

#include <vplat/win32.h>

#include <string>

namespace vplat {

constexpr DWORD kMaxComPort = 255;

// The device path of port n (1..kMaxComPort), and in *source, when given,
// where it comes from (PLAT_PORT_FROM_*).
std::string ComPortPath(DWORD n, DWORD* source);

// The process that holds the advisory lock of the device at path (its
// symbolic links followed), from /proc/locks; 0 when none does.
long LockHolderOf(const std::string& path);

}  // namespace vplat
