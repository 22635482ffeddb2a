// A driver library with the overlapped LDV entry points (loaded for
// "MIP/<device>" names as LDV_VNI.DLL), serving the simulated network
// interface. A device name "SIM1" to "SIM64" opens a simulated device of its
// own (one open at a time each); any other name opens the one shared device.
#include "native_device.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// The shared device's handle; device n of its own answers kHandle + n.
const ULONG_PTR kHandle = 0x5EED00;
constexpr LONG kOk = 0, kNoMessage = 6, kFailed = 31;

// The number n of a name "SIMn", or 0.
unsigned OwnNumber(LPCWSTR device) {
  if (device[0] != u'S' || device[1] != u'I' || device[2] != u'M' || device[3] < u'1' || device[3] > u'9') return 0;
  unsigned n = 0;
  for (LPCWSTR p = device + 3; *p; ++p) {
    if (*p < u'0' || *p > u'9' || n > kSimOwnDevices) return 0;
    n = n * 10 + unsigned(*p - u'0');
  }
  return n <= kSimOwnDevices ? n : 0;
}

NativeDevice* DeviceOf(HANDLE handle) {
  const ULONG_PTR v = reinterpret_cast<ULONG_PTR>(handle);
  if (v == kHandle) return &TheDevice();
  if (v > kHandle && v <= kHandle + kSimOwnDevices) return OwnDevice(unsigned(v - kHandle));
  return nullptr;
}
}  // namespace

EXPORT HANDLE ldv_open_overlapped(LPCWSTR device, LPCWSTR eventName) {
  if (device == nullptr) return INVALID_HANDLE_VALUE;
  const unsigned n = OwnNumber(device);
  NativeDevice* d = n != 0 ? OwnDevice(n) : &TheDevice();
  if (!d->Open(eventName)) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(kHandle + n);
}

EXPORT LONG ldv_close(HANDLE handle) {
  NativeDevice* d = DeviceOf(handle);
  if (d == nullptr) return kFailed;
  d->Close();
  return kOk;
}

EXPORT LONG ldv_read_overlapped(HANDLE handle, void* buffer, DWORD capacity, LPOVERLAPPED) {
  NativeDevice* d = DeviceOf(handle);
  if (d == nullptr) return kFailed;
  const int n = d->Read(buffer, capacity);
  if (n > 0) return kOk;
  return n == 0 ? kNoMessage : kFailed;
}

EXPORT LONG ldv_write_overlapped(HANDLE handle, const void* data, DWORD length, LPOVERLAPPED) {
  NativeDevice* d = DeviceOf(handle);
  if (d == nullptr) return kFailed;
  return d->Write(data, length) ? kOk : kFailed;
}

EXPORT LONG ldv_io_control(HANDLE, DWORD, void*, DWORD, void*, DWORD, DWORD*) { return kFailed; }

EXPORT SimNativeDevice* SimNativeControl() { return &TheDevice(); }
EXPORT SimNativeDevice* SimNativeControlOf(unsigned number) { return OwnDevice(number); }
