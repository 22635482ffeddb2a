// sim_native.h - control of the simulated native interfaces from a test or a
// tool in the same process.
//
// Both shared objects export `SimNativeControl`, which returns the device
// that the driver serves (one per shared object). Get it through the
// platform's own loader so that it is the instance the library talks to:
//   HMODULE m = LoadLibraryW(VTEXT("LDV_VNI.DLL"));   // or u"libvelmor_simldv.so"
//   auto get = (SimNativeDevice* (*)())GetProcAddress(m, "SimNativeControl");
// Holding that module reference keeps the device's state across the
// library's own loads and unloads.
#pragma once

#include <vplat/vtext.h>
#include <vplat/win32.h>

#include <cstdint>

#include "sim/ni_model.h"

// What the simulated device does instead of behaving.
enum SimNativeFault : std::uint32_t {
  SIM_FAULT_NONE = 0,
  SIM_FAULT_NO_DESCRIPTION = 1u << 0,  // both description queries fail
  SIM_FAULT_READ_ABORT = 1u << 1,      // the next read fails with last error 995
  SIM_FAULT_WRITE_ERROR = 1u << 2,     // writes fail with the error of SetWriteError
  SIM_FAULT_ONLY_FIRST_DESCRIPTION = 1u << 3,  // the first query fails, the second answers
  SIM_FAULT_OPEN_FAILS = 1u << 4,      // the next open fails
};

class SimNativeDevice {
 public:
  virtual ~SimNativeDevice() = default;
  virtual sim::NiModel& Model() = 0;
  // A message that arrives from the network: queued for the host, data event set.
  virtual void Arrive(const std::uint8_t* message, std::size_t length) = 0;
  virtual void SetFaults(std::uint32_t faults) = 0;
  virtual void SetWriteError(std::uint32_t error) = 0;
  // The data event's name as the library registered it (UTF-8), "" if none.
  virtual std::string EventName() = 0;
  virtual unsigned Opens() = 0;  // opens currently held
  virtual void Reset() = 0;      // faults off, queues empty, model defaults
};

using PFN_SIM_NATIVE_CONTROL = SimNativeDevice* (*)();

// LDV_VNI gives a device name "SIM1" to "SIM64" ("MIP/SIM3") a simulated
// device of its own, which no other name shares; every other name opens the
// one device of SimNativeControl. SimNativeControlOf(n) returns device n.
inline constexpr unsigned kSimOwnDevices = 64;
using PFN_SIM_NATIVE_CONTROL_OF = SimNativeDevice* (*)(unsigned number);

// The registration of the simulated stream driver, for PlatRegistryLoadText
// or a VELMOR_REGISTRY file: "LDV/LON1:" then opens it.
inline constexpr char kSimStreamDriverRegistry[] =
    "REGEDIT4\n"
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\SimLdv]\n"
    "\"Prefix\"=\"LON\"\n"
    "\"Dll\"=\"libvelmor_simldv.so\"\n"
    "\"Index\"=dword:00000001\n";

// The device of a simulated interface, through the platform's own loader so
// that it is the instance the library talks to: u"libvelmor_simldv.so" or
// u"LDV_VNI.DLL". The module reference is kept for the process's life.
inline SimNativeDevice* SimNativeDeviceOf(LPCWSTR library) {
  HMODULE m = LoadLibraryW(library);
  if (m == nullptr) return nullptr;
  auto get = reinterpret_cast<PFN_SIM_NATIVE_CONTROL>(
      reinterpret_cast<void (*)()>(GetProcAddress(m, "SimNativeControl")));
  return get ? get() : nullptr;
}

// Device n of LDV_VNI's devices of their own ("MIP/SIMn"), as above.
inline SimNativeDevice* SimOwnDeviceOf(unsigned number) {
  HMODULE m = LoadLibraryW(VTEXT("LDV_VNI.DLL"));
  if (m == nullptr) return nullptr;
  auto get = reinterpret_cast<PFN_SIM_NATIVE_CONTROL_OF>(
      reinterpret_cast<void (*)()>(GetProcAddress(m, "SimNativeControlOf")));
  return get ? get(number) : nullptr;
}
