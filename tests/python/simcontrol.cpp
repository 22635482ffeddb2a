// simcontrol.cpp - plain C entry points through which the Python tests steer
// the simulated native interfaces loaded in their own process: faults,
// write errors and arrivals from the network. The device is found through
// the platform's loader, so it is the instance that the library talks to.
#include <cstddef>
#include <cstdint>

#include "sim_native.h"

namespace {

// 0: the stream driver (LDV/...), 1: the driver library LDV_VNI (MIP/...).
SimNativeDevice* Device(int mip) { return SimNativeDeviceOf(mip ? u"LDV_VNI.DLL" : u"libvelmor_simldv.so"); }

}  // namespace

#define SIMCTL_API extern "C" __attribute__((visibility("default")))

// Each returns 0, or -1 when the simulated interface's library did not load.
SIMCTL_API int simctl_reset(int mip) {
  SimNativeDevice* d = Device(mip);
  if (d == nullptr) return -1;
  d->Reset();
  return 0;
}

SIMCTL_API int simctl_set_faults(int mip, std::uint32_t faults) {
  SimNativeDevice* d = Device(mip);
  if (d == nullptr) return -1;
  d->SetFaults(faults);
  return 0;
}

SIMCTL_API int simctl_set_write_error(int mip, std::uint32_t error) {
  SimNativeDevice* d = Device(mip);
  if (d == nullptr) return -1;
  d->SetWriteError(error);
  return 0;
}

SIMCTL_API int simctl_arrive(int mip, const std::uint8_t* message, std::size_t length) {
  SimNativeDevice* d = Device(mip);
  if (d == nullptr) return -1;
  d->Arrive(message, length);
  return 0;
}
