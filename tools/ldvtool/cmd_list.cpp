// cmd_list.cpp - ldvtool list: what can be opened on this machine and how:
// the serial ports present, the COMn map in effect, the registered stream
// drivers and the driver library LDV_VNI.
#include <velmor/ldv.hpp>
#include <velmor/ldvkinds.h>
#include <vplat/settings.h>
#include <vplat/win32.h>

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "json_out.h"
#include "options.h"
#include "ports.h"

namespace ldvtool {
namespace {

// The device names that open serial port COMn, one per serial kind.
std::vector<std::string> SerialDeviceNames(unsigned long n) {
  std::vector<std::string> names;
  for (const ldv_kind& k : ldv_kinds)
    if (k.form == LDV_NAME_PORT) names.push_back(std::string(k.prefix) + "/" + std::to_string(n));
  return names;
}

const char kHelp[] =
    "usage: ldvtool list [--json]\n"
    "Shows what can be opened on this machine, and how:\n"
    "  - the serial ports present (/dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*), with their stable\n"
    "    /dev/serial/by-id name and the USB maker and product where the system knows them,\n"
    "    and whether you may open each (and the fix when not);\n"
    "  - the COMn map in effect: each COM number that names a device, with where the\n"
    "    mapping comes from (setting, environment, registry, default);\n"
    "  - the stream drivers registered under HKLM\\Drivers\\BuiltIn (LDV/ names) and\n"
    "    whether their shared objects load;\n"
    "  - whether the driver library LDV_VNI (MIP/ names) is found.\n"
    "--json writes the same as one JSON object, for scripts.\n"
    "LDVTOOL_SYSROOT, when set, is a directory that holds the dev/ and sys/ trees to\n"
    "look at instead of /dev and /sys (for tests).\n";

// The stream driver entry points a driver must export, after its prefix.
constexpr const char* kStreamEntries[] = {"_Init", "_Deinit", "_Open", "_Close", "_Read", "_Write", "_IOControl"};
constexpr const char* kVniEntries[] = {"ldv_open_overlapped", "ldv_close", "ldv_read_overlapped",
                                       "ldv_write_overlapped", "ldv_io_control"};

std::string Root() {
  const char* r = std::getenv("LDVTOOL_SYSROOT");
  return r && *r ? r : "";
}

std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? buf : "";
}

std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool Exists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

struct SerialPort {
  std::string name, path, byId, maker, product, usbId;
  std::vector<unsigned long> com;
  bool mayOpen = false;
  std::string fix;
};

// ttyS ports without hardware behind them (the placeholders that the
// kernel's 8250 driver makes) sit on the "platform" bus; real ones on pnp,
// pci and the like.
bool HasHardware(const std::string& sys, const std::string& name) {
  const std::string device = sys + "/class/tty/" + name + "/device";
  if (!Exists(device)) return false;
  if (name.rfind("ttyS", 0) != 0) return true;
  const std::string subsystem = RealPath(device + "/subsystem");
  return subsystem.empty() || subsystem.substr(subsystem.rfind('/') + 1) != "platform";
}

// Maker, product and vendor:product of the USB device above a tty, found by
// walking up from its sysfs device to the directory with idVendor.
void UsbInfo(const std::string& sys, SerialPort& p) {
  std::string dir = RealPath(sys + "/class/tty/" + p.name + "/device");
  for (int up = 0; up < 8 && dir.size() > 1; ++up) {
    if (Exists(dir + "/idVendor")) {
      p.maker = ReadLine(dir + "/manufacturer");
      p.product = ReadLine(dir + "/product");
      p.usbId = ReadLine(dir + "/idVendor") + ":" + ReadLine(dir + "/idProduct");
      return;
    }
    dir = dir.substr(0, dir.rfind('/'));
  }
}

std::vector<SerialPort> SerialPorts(unsigned& hidden) {
  const std::string root = Root(), dev = root + "/dev", sys = root + "/sys";
  hidden = 0;
  std::vector<std::pair<std::string, std::string>> byId;  // link path, its target
  for (const std::string& link : DirNames(dev + "/serial/by-id"))
    byId.emplace_back(dev + "/serial/by-id/" + link, RealPath(dev + "/serial/by-id/" + link));
  std::vector<SerialPort> ports;
  for (const std::string& name : DirNames(dev)) {
    if (name.rfind("ttyS", 0) != 0 && name.rfind("ttyUSB", 0) != 0 && name.rfind("ttyACM", 0) != 0) continue;
    if (!HasHardware(sys, name)) {
      ++hidden;
      continue;
    }
    SerialPort p;
    p.name = name;
    p.path = dev + "/" + name;
    const std::string real = RealPath(p.path);
    for (const auto& [link, target] : byId)
      if (!real.empty() && target == real) p.byId = link;
    UsbInfo(sys, p);
    p.mayOpen = MayOpen(p.path, p.fix);
    ports.push_back(p);
  }
  return ports;
}

struct ComEntry {
  unsigned long n = 0;
  PortMapping mapping;
  bool exists = false, terminal = false, mayOpen = false;
  std::string fix;
};

// The COM numbers that name something: every mapping that is not the
// default, and the defaults whose device is one of the ports present.
std::vector<ComEntry> ComMap(std::vector<SerialPort>& ports) {
  std::vector<ComEntry> out;
  for (unsigned long n = 1; n <= 255; ++n) {
    ComEntry e;
    e.n = n;
    e.mapping = ComPortMapping(n);
    const std::string real = RealPath(e.mapping.path);
    bool present = false;
    for (SerialPort& p : ports)
      if (!real.empty() && RealPath(p.path) == real) {
        p.com.push_back(n);
        present = true;
      }
    if (e.mapping.source == PLAT_PORT_FROM_DEFAULT && !present) continue;
    struct stat st{};
    e.exists = stat(e.mapping.path.c_str(), &st) == 0;
    e.terminal = e.exists && !IsNoTerminal(e.mapping.path);
    if (e.exists) e.mayOpen = MayOpen(e.mapping.path, e.fix);
    out.push_back(e);
  }
  return out;
}

std::string QueryString(HKEY key, const char16_t* name) {
  WCHAR buf[MAX_PATH] = {};
  DWORD type = 0, size = sizeof buf - sizeof(WCHAR);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return "";
  return velmor::to_utf8(buf);
}

struct Driver {
  std::string key, prefix, dll, device;
  long index = -1;
  bool loads = false;
  DWORD error = 0;
  std::vector<std::string> missing;
};

// Loads a shared object the way the platform loads drivers, and lists the
// entry points it lacks.
bool TryLoad(const std::string& dll, const std::string& prefix, const std::vector<std::string>& entries,
             DWORD& error, std::vector<std::string>& missing) {
  const std::u16string wide = velmor::to_utf16(dll);
  HMODULE h = LoadLibraryW(wide.c_str());
  if (!h) {
    error = GetLastError();
    return false;
  }
  for (const std::string& e : entries)
    if (!GetProcAddress(h, (prefix + e).c_str())) missing.push_back(prefix + e);
  FreeLibrary(h);
  return true;
}

std::vector<Driver> StreamDrivers() {
  std::vector<Driver> out;
  HKEY root = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn", 0, KEY_READ, &root) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    WCHAR sub[256];
    DWORD cch = 256;
    if (RegEnumKeyExW(root, i, sub, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, sub, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    Driver d;
    d.key = velmor::to_utf8(sub);
    d.prefix = QueryString(key, u"Prefix");
    d.dll = QueryString(key, u"Dll");
    DWORD index = 0, type = 0, size = sizeof index;
    if (RegQueryValueExW(key, u"Index", nullptr, &type, reinterpret_cast<BYTE*>(&index), &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof index)
      d.index = static_cast<long>(index);
    RegCloseKey(key);
    if (d.prefix.size() == 3 && d.index >= 0 && d.index <= 9)
      d.device = "LDV/" + d.prefix + std::to_string(d.index) + ":";
    if (!d.dll.empty()) {
      std::vector<std::string> entries(std::begin(kStreamEntries), std::end(kStreamEntries));
      d.loads = TryLoad(d.dll, d.prefix, entries, d.error, d.missing);
    }
    out.push_back(d);
  }
  RegCloseKey(root);
  return out;
}

std::string DriverState(const Driver& d) {
  if (d.dll.empty()) return "no \"Dll\" value";
  if (!d.loads) return "does not load (error " + std::to_string(d.error) + ")";
  if (!d.missing.empty()) {
    std::string s = "loads, but lacks";
    for (const auto& m : d.missing) s += " " + m;
    return s;
  }
  return "loads";
}

std::string Join(const std::vector<unsigned long>& v) {
  std::string s;
  for (auto n : v) s += (s.empty() ? "COM" : ", COM") + std::to_string(n);
  return s;
}

int Run(bool json) {
  unsigned hidden = 0;
  std::vector<SerialPort> ports = SerialPorts(hidden);
  const std::vector<ComEntry> map = ComMap(ports);
  const std::vector<Driver> drivers = StreamDrivers();
  DWORD vniError = 0;
  std::vector<std::string> vniMissing;
  const bool vni = TryLoad("LDV_VNI.DLL", "", {std::begin(kVniEntries), std::end(kVniEntries)}, vniError, vniMissing);

  if (json) {
    using toolcli::Json;
    using toolcli::StringOrNull;
    Json p = Json::array(), m = Json::array(), d = Json::array();
    for (const SerialPort& s : ports)
      p.push_back({{"path", s.path},
                   {"by_id", StringOrNull(s.byId)},
                   {"usb_id", StringOrNull(s.usbId)},
                   {"maker", StringOrNull(s.maker)},
                   {"product", StringOrNull(s.product)},
                   {"com", s.com},
                   {"may_open", s.mayOpen},
                   {"fix", StringOrNull(s.fix)}});
    for (const ComEntry& e : map)
      m.push_back({{"port", e.n},
                   {"path", e.mapping.path},
                   {"source", SourceName(e.mapping.source)},
                   {"exists", e.exists},
                   {"terminal", e.terminal},
                   {"may_open", e.mayOpen},
                   {"fix", StringOrNull(e.fix)},
                   {"devices", SerialDeviceNames(e.n)}});
    for (const Driver& r : drivers)
      d.push_back({{"key", r.key},
                   {"prefix", r.prefix},
                   {"index", r.index < 0 ? Json(nullptr) : Json(r.index)},
                   {"dll", r.dll},
                   {"device", StringOrNull(r.device)},
                   {"loads", r.loads},
                   {"missing", r.missing}});
    const Json out = {{"serial_ports", p},
                      {"com_map", m},
                      {"stream_drivers", d},
                      {"ldv_vni", {{"found", vni}, {"missing", vniMissing}, {"device", "MIP/<device>"}}}};
    std::fputs(toolcli::JsonText(out).c_str(), stdout);
    return kOk;
  }

  std::printf("Serial ports present:\n");
  if (ports.empty()) std::printf("  none\n");
  for (const SerialPort& s : ports) {
    std::printf("  %s%s%s\n", s.path.c_str(), s.com.empty() ? "" : ("  (" + Join(s.com) + ")").c_str(),
                s.mayOpen ? "" : "  no access");
    if (!s.usbId.empty())
      std::printf("    USB %s  %s%s%s\n", s.usbId.c_str(), s.maker.c_str(), s.maker.empty() ? "" : " ",
                  s.product.c_str());
    if (!s.byId.empty()) std::printf("    %s\n", s.byId.c_str());
    if (!s.mayOpen && !s.fix.empty()) std::printf("    to use it: %s\n", s.fix.c_str());
  }
  if (hidden) std::printf("  (%u /dev/ttyS* without hardware behind them not shown)\n", hidden);

  std::printf("\nCOM port map (SLTA/n and LPS/n open COMn):\n");
  if (map.empty()) std::printf("  no COM number names a device present; COMn is /dev/ttyS(n-1) by default\n");
  for (const ComEntry& e : map) {
    const std::string state = !e.exists      ? "does not exist"
                              : !e.terminal  ? "is no terminal device"
                              : !e.mayOpen   ? "no access"
                                             : "ready";
    std::printf("  COM%-4lu %-28s %-12s %s\n", e.n, e.mapping.path.c_str(), SourceName(e.mapping.source),
                state.c_str());
    if (e.exists && !e.mayOpen && !e.fix.empty()) std::printf("           to use it: %s\n", e.fix.c_str());
  }
  std::printf("  Set one with VELMOR_COMn=/dev/... in the environment, or the value COMn under\n"
              "  HKLM\\Software\\Velmor\\Ports in the VELMOR_REGISTRY file.\n");

  std::printf("\nStream drivers (HKLM\\Drivers\\BuiltIn, LDV/ names):\n");
  if (drivers.empty()) std::printf("  none registered\n");
  for (const Driver& r : drivers)
    std::printf("  %-12s %-24s %-22s %s\n", r.device.empty() ? "(bad entry)" : r.device.c_str(), r.dll.c_str(),
                r.key.c_str(), DriverState(r).c_str());

  std::printf("\nDriver library LDV_VNI (MIP/ names): ");
  if (!vni) std::printf("not found (error %lu)\n", static_cast<unsigned long>(vniError));
  else if (!vniMissing.empty()) std::printf("found, but lacks %zu entry points\n", vniMissing.size());
  else std::printf("found\n");
  return kOk;
}

Runner Define(toolcli::Options& options) {
  auto json = std::make_shared<bool>(false);
  options.Flag("--json", json.get());
  return [json](StopSignals&) { return Run(*json); };
}

}  // namespace

const Command kListCommand = {"list", kHelp, Define};

}  // namespace ldvtool
