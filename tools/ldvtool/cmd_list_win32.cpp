// cmd_list_win32.cpp - ldvtool list on Windows: the COM ports that the system
// knows (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM), each with the device names that
// open it, and whether the driver library LDV_VNI (MIP/ names) is found.
#include <velmor/ldv.hpp>
#include <velmor/ldvkinds.h>
#include <vplat/win32.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "drivers.h"
#include "json_out.h"
#include "options.h"

namespace ldvtool {

using namespace diagnose;  // the drivers as explained
namespace {

// Lists what can be opened on this machine, as text or as one JSON object. SystemComPorts reads
// the registry values, ComNumber turns each port name into a number, and SerialDeviceNames turns
// that number into device names; Run joins these with a trial load of the driver library. A number
// of 0 marks a port whose name is not COMn: it is still shown, but gets no device names.
// ListedPorts gives the numbers alone to the probe command.
const char kHelp[] =
    "usage: ldvtool list [--json]\n"
    "Shows what can be opened on this machine, and how:\n"
    "  - the COM ports that Windows knows (HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM), each\n"
    "    with its system device and the device names that open it (SLTA/n, LPS/n);\n"
    "  - whether the driver library LDV_VNI (MIP/ names) is found.\n"
    "--json writes the same as one JSON object, for scripts.\n";

struct ComPort {
  unsigned long n = 0;
  std::string name, device;  // "COM3", "\Device\Serial0"
};

// The port number of "COMn" (1..255), 0 for any other name.
unsigned long ComNumber(const std::string& name) {
  // The size test allows one to three digits after COM, and the zero test refuses COM0 and COM007,
  // so each number has one spelling apart from letter case.
  if (name.size() < 4 || name.size() > 6 || _strnicmp(name.c_str(), "COM", 3) != 0 || name[3] == '0') return 0;
  unsigned long n = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    n = n * 10 + static_cast<unsigned long>(name[i] - '0');
  }
  // Three digits can reach 999, so COM256 ends here as 0 while COM255 gives 255.
  return n <= 255 ? n : 0;
}

// SERIALCOMM's values: the system device as the name, the COM port's name as
// the data; in the order of the port numbers.
std::vector<ComPort> SystemComPorts() {
  std::vector<ComPort> ports;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return ports;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    BYTE data[512];
    // Both sizes are set anew for each value, because the call overwrites them with the lengths it
    // found. The data size is one WCHAR short of the buffer to leave room for the terminator added
    // below.
    DWORD nameLength = 256, dataSize = sizeof data - sizeof(WCHAR), type = 0;
    const LONG rc = RegEnumValueW(key, i, name, &nameLength, nullptr, &type, data, &dataSize);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
    data[dataSize] = data[dataSize + 1] = 0;  // the data need not end in a zero
    ComPort p;
    p.device = velmor::to_utf8(std::basic_string_view<WCHAR>(name, nameLength));
    p.name = velmor::to_utf8(reinterpret_cast<const WCHAR*>(data));
    p.n = ComNumber(p.name);
    ports.push_back(p);
  }
  RegCloseKey(key);
  // Ports without a number have n 0 and so come first, ordered by name. Comparing numbers puts
  // COM3 before COM10, which comparing text would not.
  std::sort(ports.begin(), ports.end(), [](const ComPort& a, const ComPort& b) {
    return a.n != b.n ? a.n < b.n : a.name < b.name;
  });
  return ports;
}

std::vector<std::string> SerialDeviceNames(unsigned long n) {
  std::vector<std::string> names;
  for (const ldv_kind& k : ldv_kinds)
    if (k.form == LDV_NAME_PORT) names.push_back(std::string(k.prefix) + "/" + std::to_string(n));
  return names;
}

// Returns kOk in either form, even with no ports or no driver library: absence is a result here,
// not a failure.
int Run(bool json) {
  const std::vector<ComPort> ports = SystemComPorts();
  const DriverLoad vni = TryLoadDriver("LDV_VNI.DLL", "", VniEntries());
  if (json) {
    using toolcli::Json;
    Json p = Json::array();
    for (const ComPort& c : ports)
      p.push_back({{"port", c.n == 0 ? Json(nullptr) : Json(c.n)},
                   {"name", c.name},
                   {"device", c.device},
                   {"devices", c.n == 0 ? std::vector<std::string>{} : SerialDeviceNames(c.n)}});
    const Json out = {{"serial_ports", p},
                      {"ldv_vni", {{"found", vni.loads},
                                   {"missing", vni.missing},
                                   {"why_not", vni.loads ? Json(nullptr) : Json(LoadFailure(vni))},
                                   {"device", "MIP/<device>"}}}};
    std::fputs(toolcli::JsonText(out).c_str(), stdout);
    return kOk;
  }
  std::printf("Serial ports (HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM):\n");
  if (ports.empty()) std::printf("  none\n");
  for (const ComPort& c : ports) {
    std::string names;
    for (const std::string& d : c.n == 0 ? std::vector<std::string>{} : SerialDeviceNames(c.n))
      names += (names.empty() ? "" : ", ") + d;
    std::printf("  %-7s %-24s %s\n", c.name.c_str(), c.device.c_str(), names.c_str());
  }
  std::printf("\nDriver library LDV_VNI (MIP/ names): ");
  if (!vni.loads) std::printf("%s\n", LoadFailure(vni).c_str());
  else if (!vni.missing.empty()) std::printf("found, but lacks %zu entry points\n", vni.missing.size());
  else std::printf("found\n");
  return kOk;
}

Runner Define(toolcli::Options& options) {
  // The option gets a raw pointer to the flag, and the returned runner holds the shared pointer,
  // so the bool outlives this function and is read only when the runner is called.
  auto json = std::make_shared<bool>(false);
  options.Flag("--json", json.get());
  return [json](StopSignals&) { return Run(*json); };
}

}  // namespace

std::vector<std::string> ListedPorts() {
  std::vector<std::string> out;
  // Ports with n 0 are left out because they have no number to probe; the others are returned as
  // plain digits, COM3 as "3".
  for (const ComPort& c : SystemComPorts())
    if (c.n != 0) out.push_back(std::to_string(c.n));
  return out;
}

const Command kListCommand = {"list", kHelp, Define};

}  // namespace ldvtool
