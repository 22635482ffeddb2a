// cmd_list.cpp - ldvtool list: what can be opened on this machine and how:
// the serial ports present, the COMn map in effect, the registered stream
// drivers, the driver library LDV_VNI and the interfaces ldvd shares.
#include <velmor/ldv.hpp>
#include <velmor/ldvkinds.h>
#include <vplat/settings.h>
#include <vplat/win32.h>

#include <dirent.h>
#include <libudev.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "json_out.h"
#include "options.h"
#include "drivers.h"
#include "ports.h"
#include "shared.h"

namespace ldvtool {

using namespace diagnose;  // the ports as explained
namespace {

// The device names that open serial port COMn, one per serial kind.
std::vector<std::string> SerialDeviceNames(unsigned long n) {
  std::vector<std::string> names;
  // Takes the prefixes from the library's own table, so a serial kind added there appears here as
  // well. For n = 3 the prefix SLTA gives SLTA/3.
  for (const ldv_kind& k : ldv_kinds)
    if (k.form == LDV_NAME_PORT) names.push_back(std::string(k.prefix) + "/" + std::to_string(n));
  return names;
}

const char kHelp[] =
    "usage: ldvtool list [--json]\n"
    "Shows what can be opened on this machine, and how:\n"
    "  - the serial ports present (/dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*, and any other\n"
    "    terminal with hardware behind it), with their stable /dev/serial/by-id name and the\n"
    "    USB maker, product and serial number where the system (and udev) knows them,\n"
    "    whether you may open each (and the fix when not), and which process holds it;\n"
    "  - the COMn map in effect: each COM number that names a device, with where the\n"
    "    mapping comes from (setting, environment, registry, file:PATH for a port-map\n"
    "    file, default), and the settings files that were not loaded, with why;\n"
    "  - the stream drivers registered under HKLM\\Drivers\\BuiltIn (LDV/ names) and\n"
    "    whether their shared objects load;\n"
    "  - whether the driver library LDV_VNI (MIP/ names) is found;\n"
    "  - the interfaces the local daemon ldvd shares (NET/ names), with their device,\n"
    "    state and number of clients (none shown when no daemon runs).\n"
    "--json writes the same as one JSON object, for scripts.\n"
    "LDVTOOL_SYSROOT, when set, is a directory that holds the dev/ and sys/ trees to\n"
    "look at instead of /dev and /sys (for tests).\n";

// Unset and empty mean the same: the paths then begin at the real /dev and /sys.
std::string Root() {
  const char* r = std::getenv("LDVTOOL_SYSROOT");
  return r && *r ? r : "";
}

// Reads the first line of a small file such as a sysfs attribute. A file that cannot be read gives
// an empty string, which the callers take as not known.
std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// Follows all symbolic links. A path that does not resolve gives an empty string, so check for
// that before comparing two results, or two missing paths would count as the same device.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? buf : "";
}

// Leaves out names that begin with a dot, and sorts the rest because readdir promises no order. A
// directory that cannot be opened gives an empty list.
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

// stat follows links, so a link whose target is gone counts as missing.
bool Exists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

// One port as found by the scan or by udev. An empty text means not known and becomes null in the
// JSON. The com list stays empty until ComMap has run; fix is what MayOpen reports alongside
// mayOpen.
struct SerialPort {
  std::string name, path, byId, maker, product, usbId, serial;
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
  // Only ttyS names need the bus test; for the others the device entry is proof enough.
  if (name.rfind("ttyS", 0) != 0) return true;
  const std::string subsystem = RealPath(device + "/subsystem");
  // Compares the last part of the resolved link, so a path ending in /bus/platform gives platform.
  // If the link does not resolve, the port is kept rather than hidden.
  return subsystem.empty() || subsystem.substr(subsystem.rfind('/') + 1) != "platform";
}

// Maker, product and vendor:product of the USB device above a tty, found by
// walking up from its sysfs device to the directory with idVendor.
void UsbInfo(const std::string& sys, SerialPort& p) {
  std::string dir = RealPath(sys + "/class/tty/" + p.name + "/device");
  // Climbs at most eight levels and ends early at the top of the tree, so a port that is not on
  // USB leaves the fields empty.
  for (int up = 0; up < 8 && dir.size() > 1; ++up) {
    if (Exists(dir + "/idVendor")) {
      p.maker = ReadLine(dir + "/manufacturer");
      p.product = ReadLine(dir + "/product");
      p.usbId = ReadLine(dir + "/idVendor") + ":" + ReadLine(dir + "/idProduct");
      p.serial = ReadLine(dir + "/serial");
      return;
    }
    // Drops the last part of the path: from .../1-1/1-1:1.0 the search goes on in .../1-1.
    dir = dir.substr(0, dir.rfind('/'));
  }
}

// A udev property, or "".
std::string Property(udev_device* d, const char* name) {
  const char* v = udev_device_get_property_value(d, name);
  return v ? v : "";
}

// Fills in what udev knows of each port, and adds the serial terminals with
// hardware behind them that the scan of /dev did not find.
void AddUdevProperties(std::vector<SerialPort>& ports) {
  // udev only adds to the result: if it cannot be used, the ports stay as the scan left them.
  udev* u = udev_new();
  if (!u) return;
  udev_enumerate* e = udev_enumerate_new(u);
  if (e && udev_enumerate_add_match_subsystem(e, "tty") == 0 && udev_enumerate_scan_devices(e) == 0) {
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
      udev_device* d = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
      if (!d) continue;
      const char* node = udev_device_get_devnode(d);
      udev_device* parent = udev_device_get_parent(d);  // owned by d
      const char* bus = parent ? udev_device_get_subsystem(parent) : nullptr;
      const std::string name = udev_device_get_sysname(d) ? udev_device_get_sysname(d) : "";
      // As the scan of /dev: no hardware, or a ttyS placeholder of 8250's.
      const bool placeholder = name.rfind("ttyS", 0) == 0 && bus && std::string(bus) == "platform";
      // A device without a node cannot be opened, and one without a parent has no hardware behind
      // it, as with pseudo-terminals.
      if (node && parent && !placeholder) {
        // Ports are matched by their path as text. That works because this function is called only
        // without a test root, when the scanned paths begin with /dev as udev's do.
        auto it = std::find_if(ports.begin(), ports.end(), [&](const SerialPort& p) { return p.path == node; });
        if (it == ports.end()) {
          SerialPort p;
          p.name = name;
          p.path = node;
          p.mayOpen = MayOpen(p.path, p.fix);
          ports.push_back(p);
          // push_back may move the vector's elements, so the iterator is taken anew.
          it = ports.end() - 1;
        }
        SerialPort& p = *it;
        // What sysfs gave stays; udev fills only the gaps. For maker and product the hardware
        // database is asked first, then the name the device itself reports.
        if (p.serial.empty()) p.serial = Property(d, "ID_SERIAL_SHORT");
        if (p.maker.empty()) p.maker = Property(d, "ID_VENDOR_FROM_DATABASE");
        if (p.maker.empty()) p.maker = Property(d, "ID_VENDOR");
        if (p.product.empty()) p.product = Property(d, "ID_MODEL_FROM_DATABASE");
        if (p.product.empty()) p.product = Property(d, "ID_MODEL");
        const std::string vendor = Property(d, "ID_VENDOR_ID"), model = Property(d, "ID_MODEL_ID");
        // Needs both halves, so that no identifier such as 0403: with one side missing is shown.
        if (p.usbId.empty() && !vendor.empty() && !model.empty()) p.usbId = vendor + ":" + model;
        if (p.byId.empty()) {
          // DEVLINKS holds all links of the device, separated by spaces; the first one under by-id
          // is taken.
          std::istringstream links(Property(d, "DEVLINKS"));
          for (std::string link; links >> link;)
            if (link.find("/serial/by-id/") != std::string::npos) {
              p.byId = link;
              break;
            }
        }
      }
      udev_device_unref(d);
    }
  }
  // The enumeration may be null here, as its creation is checked only together with the steps
  // after it.
  if (e) udev_enumerate_unref(e);
  udev_unref(u);
  // Ports that udev added stand at the end, so the list is put in order again.
  std::sort(ports.begin(), ports.end(), [](const SerialPort& a, const SerialPort& b) { return a.path < b.path; });
}

std::vector<SerialPort> SerialPorts(unsigned& hidden) {
  const std::string root = Root(), dev = root + "/dev", sys = root + "/sys";
  hidden = 0;
  // The links are resolved once here and then compared with the real path of each port below.
  std::vector<std::pair<std::string, std::string>> byId;  // link path, its target
  for (const std::string& link : DirNames(dev + "/serial/by-id"))
    byId.emplace_back(dev + "/serial/by-id/" + link, RealPath(dev + "/serial/by-id/" + link));
  std::vector<SerialPort> ports;
  for (const std::string& name : DirNames(dev)) {
    const bool usual = name.rfind("ttyS", 0) == 0 || name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0;
    // Any other terminal with a device behind it is a serial port too
    // (ttyAMA, ttyXRUSB, rfcomm, ...); the consoles and pseudo-terminals have
    // none.
    if (!usual && !Exists(sys + "/class/tty/" + name + "/device")) continue;
    if (!HasHardware(sys, name)) {
      // Only the three usual name families are counted here: any other name has just passed the
      // same device test and is not a ttyS.
      ++hidden;
      continue;
    }
    SerialPort p;
    p.name = name;
    p.path = dev + "/" + name;
    // Both sides are resolved, so the comparison holds even if the entry in /dev is itself a link.
    const std::string real = RealPath(p.path);
    for (const auto& [link, target] : byId)
      if (!real.empty() && target == real) p.byId = link;
    UsbInfo(sys, p);
    p.mayOpen = MayOpen(p.path, p.fix);
    ports.push_back(p);
  }
  // The real system's udev knows more (names from its hardware database, the
  // USB serial number, ports that sysfs names oddly); a test's tree has none.
  if (root.empty() && Exists("/run/udev")) AddUdevProperties(ports);
  return ports;
}

// One COM number with its mapping and the state of the mapped path. terminal and mayOpen are
// worked out only if the path exists and stay false otherwise.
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
  // Goes through the numbers in rising order, which also leaves each port's com list sorted.
  for (unsigned long n = 1; n <= 255; ++n) {
    ComEntry e;
    e.n = n;
    e.mapping = ComPortMapping(n);
    // Resolving the path lets a mapping to a by-id link match the port listed as /dev/ttyUSB0.
    const std::string real = RealPath(e.mapping.path);
    bool present = false;
    for (SerialPort& p : ports)
      if (!real.empty() && RealPath(p.path) == real) {
        // Writes into the caller's ports. Both output forms and ListedPorts read this list, so
        // ComMap must run before they do.
        p.com.push_back(n);
        present = true;
      }
    // A mapping somebody has set is kept even when its device is absent, so that the listing can
    // say so; unused defaults would only fill the list with numbers.
    if (e.mapping.source == PLAT_PORT_FROM_DEFAULT && !present) continue;
    struct stat st{};
    e.exists = stat(e.mapping.path.c_str(), &st) == 0;
    e.terminal = e.exists && !IsNoTerminal(e.mapping.path);
    if (e.exists) e.mayOpen = MayOpen(e.mapping.path, e.fix);
    out.push_back(e);
  }
  return out;
}

// The checks go from the first obstacle to the last: no library named, library does not load,
// entry points missing. A driver that lacks entry points still counts as loading.
std::string DriverState(const StreamDriver& d) {
  if (d.dll.empty()) return "no \"Dll\" value";
  if (!d.load.loads) return LoadFailure(d.load);
  if (!d.load.missing.empty()) {
    std::string s = "loads, but lacks";
    for (const auto& m : d.load.missing) s += " " + m;
    return s;
  }
  return "loads";
}

// The process that holds a port now, as "in use by process 1234 (ldvd)";
// empty when none is found.
struct Holder {
  bool found = false;
  unsigned long pid = 0;
  std::string command;
};

Holder HolderOf(unsigned long n) {
  Holder h;
  // 0 stands for a port without a COM number. PortHolder works by number, so no holder is looked
  // up for it.
  h.found = n != 0 && PortHolder(n, h.pid, h.command);
  return h;
}

toolcli::Json HolderJson(const Holder& h) {
  // null, not an empty object, tells a script that no holder was found.
  if (!h.found) return toolcli::Json(nullptr);
  return {{"pid", h.pid}, {"command", h.command}};
}

std::string HolderText(const Holder& h) {
  return h.found ? "in use by process " + std::to_string(h.pid) + " (" + h.command + ")" : "";
}

std::string Join(const std::vector<unsigned long>& v) {
  std::string s;
  // The separator depends on whether text is there already: 1 and 3 give COM1, COM3.
  for (auto n : v) s += (s.empty() ? "COM" : ", COM") + std::to_string(n);
  return s;
}

int Run(bool json) {
  unsigned hidden = 0;
  std::vector<SerialPort> ports = SerialPorts(hidden);
  // Takes ports by reference and fills in their COM numbers, so this must stay before any output
  // that reads s.com.
  const std::vector<ComEntry> map = ComMap(ports);
  const std::vector<SettingsProblem> problems = SettingsProblems();
  const std::vector<StreamDriver> drivers = StreamDrivers();
  const DriverLoad vniLoad = TryLoadDriver("LDV_VNI.DLL", "", VniEntries());
  const bool vni = vniLoad.loads;
  const std::vector<std::string>& vniMissing = vniLoad.missing;
  const SharedInterfaces shared = QuerySharedInterfaces();

  // Both forms use the data gathered above; only the holders of the ports are looked up while the
  // output is built.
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
                   {"serial", StringOrNull(s.serial)},
                   {"com", s.com},
                   {"may_open", s.mayOpen},
                   {"fix", StringOrNull(s.fix)},
                   {"in_use_by", HolderJson(HolderOf(s.com.empty() ? 0 : s.com[0]))}});
    for (const ComEntry& e : map)
      m.push_back({{"port", e.n},
                   {"path", e.mapping.path},
                   {"source", SourceName(e.mapping)},
                   {"exists", e.exists},
                   {"terminal", e.terminal},
                   {"may_open", e.mayOpen},
                   {"fix", StringOrNull(e.fix)},
                   {"in_use_by", HolderJson(HolderOf(e.n))},
                   {"devices", SerialDeviceNames(e.n)}});
    // why_not is null both for a driver that loads and for an entry that names no library; the dll
    // field tells the two apart. A negative index is written as null.
    for (const StreamDriver& r : drivers)
      d.push_back({{"key", r.key},
                   {"prefix", r.prefix},
                   {"index", r.index < 0 ? Json(nullptr) : Json(r.index)},
                   {"dll", r.dll},
                   {"device", StringOrNull(r.device)},
                   {"loads", r.load.loads},
                   {"missing", r.load.missing},
                   {"why_not", r.dll.empty() || r.load.loads ? Json(nullptr) : Json(LoadFailure(r.load))}});
    Json bad = Json::array();
    for (const SettingsProblem& problem : problems)
      bad.push_back({{"file", problem.path}, {"why", problem.why}});
    const Json out = {{"serial_ports", p},
                      {"com_map", m},
                      {"settings_not_loaded", bad},
                      {"stream_drivers", d},
                      {"ldv_vni", {{"found", vni},
                                   {"missing", vniMissing},
                                   {"why_not", vni ? Json(nullptr) : Json(LoadFailure(vniLoad))},
                                   {"device", "MIP/<device>"}}},
                      {"shared_interfaces", SharedInterfacesJson(shared)},
                      {"shared_interfaces_error", toolcli::StringOrNull(shared.error)}};
    std::fputs(toolcli::JsonText(out).c_str(), stdout);
    return kOk;
  }

  std::printf("Serial ports present:\n");
  if (ports.empty()) std::printf("  none\n");
  for (const SerialPort& s : ports) {
    // A port with several COM numbers is looked up by its lowest one.
    const std::string holder = HolderText(HolderOf(s.com.empty() ? 0 : s.com[0]));
    std::printf("  %s%s%s%s\n", s.path.c_str(), s.com.empty() ? "" : ("  (" + Join(s.com) + ")").c_str(),
                s.mayOpen ? "" : "  no access", holder.empty() ? "" : ("  " + holder).c_str());
    // With a USB identifier the full line is printed, otherwise maker and product if either is
    // known, otherwise nothing.
    if (!s.usbId.empty())
      std::printf("    USB %s  %s%s%s%s\n", s.usbId.c_str(), s.maker.c_str(), s.maker.empty() ? "" : " ",
                  s.product.c_str(), s.serial.empty() ? "" : ("  serial " + s.serial).c_str());
    else if (!s.maker.empty() || !s.product.empty())
      std::printf("    %s%s%s\n", s.maker.c_str(), s.maker.empty() ? "" : " ", s.product.c_str());
    if (!s.byId.empty()) std::printf("    %s\n", s.byId.c_str());
    if (!s.mayOpen && !s.fix.empty()) std::printf("    to use it: %s\n", s.fix.c_str());
  }
  if (hidden) std::printf("  (%u /dev/ttyS* without hardware behind them not shown)\n", hidden);

  std::printf("\nCOM port map (SLTA/n and LPS/n open COMn):\n");
  if (map.empty()) std::printf("  no COM number names a device present; COMn is /dev/ttyS(n-1) by default\n");
  for (const ComEntry& e : map) {
    const std::string holder = HolderText(HolderOf(e.n));
    // The first condition that applies wins, and the order matters: a missing path also has
    // terminal and mayOpen false, so testing those earlier would report the wrong reason. A holder
    // is named only for a port that you may open.
    const std::string state = !e.exists        ? "does not exist"
                              : !e.terminal    ? "is no terminal device"
                              : !e.mayOpen     ? "no access"
                              : !holder.empty() ? holder
                                               : "ready";
    std::printf("  COM%-4lu %-28s %-12s %s\n", e.n, e.mapping.path.c_str(), SourceName(e.mapping).c_str(),
                state.c_str());
    if (e.exists && !e.mayOpen && !e.fix.empty()) std::printf("           to use it: %s\n", e.fix.c_str());
  }
  for (const SettingsProblem& problem : problems) std::printf("  Not used: %s\n", ProblemSentence(problem).c_str());
  std::printf("  Set one with VELMOR_COMn=/dev/... in the environment, the value COMn under\n"
              "  HKLM\\Software\\Velmor\\Ports in the VELMOR_REGISTRY file, or a line 'COMn = /dev/...'\n"
              "  in ~/.config/velmor/ports.conf or /etc/velmor/ports.conf.\n");

  std::printf("\nStream drivers (HKLM\\Drivers\\BuiltIn, LDV/ names):\n");
  if (drivers.empty()) std::printf("  none registered\n");
  for (const StreamDriver& r : drivers)
    std::printf("  %-12s %-24s %-22s %s\n", r.device.empty() ? "(bad entry)" : r.device.c_str(), r.dll.c_str(),
                r.key.c_str(), DriverState(r).c_str());

  std::printf("\nDriver library LDV_VNI (MIP/ names): ");
  // Three results are possible: not loaded, with the reason; loaded without some of the entry
  // points, with their number; or complete.
  if (!vni) std::printf("%s\n", LoadFailure(vniLoad).c_str());
  else if (!vniMissing.empty()) std::printf("found, but lacks %zu entry points\n", vniMissing.size());
  else std::printf("found\n");
  PrintSharedInterfaces(shared);
  // The exit code does not depend on what was found: an empty list or a driver that fails to load
  // is a result, not an error.
  return kOk;
}

Runner Define(toolcli::Options& options) {
  // Held by shared_ptr because the parser sets it through a bare pointer and the runner reads it
  // later, when Define has long returned.
  auto json = std::make_shared<bool>(false);
  options.Flag("--json", json.get());
  return [json](StopSignals&) { return Run(*json); };
}

}  // namespace

// Gives two forms in one list: a COM number as plain digits, such as 3, for each mapping that
// leads to an existing terminal, and the device path for each port that has no COM number.
std::vector<std::string> ListedPorts() {
  unsigned hidden = 0;
  std::vector<SerialPort> ports = SerialPorts(hidden);
  std::vector<std::string> out;
  // ComMap also fills the com lists that the next loop tests; with the loops swapped, a port with
  // a COM number would be listed by its path as well.
  for (const ComEntry& e : ComMap(ports))
    if (e.exists && e.terminal) out.push_back(std::to_string(e.n));
  for (const SerialPort& p : ports)
    if (p.com.empty()) out.push_back(p.path);
  return out;
}

const Command kListCommand = {"list", kHelp, Define};

}  // namespace ldvtool
