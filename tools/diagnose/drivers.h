// drivers.h - a driver's shared object loaded the way the platform loads
// drivers (LoadLibraryW's name rule and search order), with the loader's
// own message when it does not load, and the entry points it lacks.
#pragma once

#include <string>
#include <vector>

namespace diagnose {

struct DriverLoad {
  bool loads = false;
  std::string file;                  // the name as the loader looks for it ("libldv_vni.so")
  std::string loaderMessage;         // why it does not load, when it was found
  std::vector<std::string> searched;  // the places looked in, when it was not found
  std::vector<std::string> missing;  // entry points it lacks, when it loads
};

// Loads `dll` (a registry "Dll" value, or "LDV_VNI.DLL"), looks up prefix +
// each entry, and unloads it again.
DriverLoad TryLoadDriver(const std::string& dll, const std::string& prefix, const std::vector<std::string>& entries);

// The entry points a stream driver (after its prefix) and the driver
// library LDV_VNI export.
const std::vector<std::string>& StreamEntries();
const std::vector<std::string>& VniEntries();

// A stream driver's entry under HKLM\Drivers\BuiltIn (Linux: the
// platform's registry), and whether its shared object loads.
struct StreamDriver {
  std::string key, prefix, dll, device;  // device: "LDV/LON1:", empty for a bad entry
  long index = -1;
  DriverLoad load;
};
std::vector<StreamDriver> StreamDrivers();

// What a DriverLoad that failed says, as a sentence without the final dot:
// "libldv_vni.so is not found: looked in ..." or "libx.so does not load: <loader>".
std::string LoadFailure(const DriverLoad& load);

}  // namespace diagnose
