// A driver library with the overlapped LDV entry points (loaded for
// "MIP/<device>" names as LDV_VNI.DLL), serving the simulated network
// interface. Any device name opens the one simulated device.
#include "native_device.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
const HANDLE kHandle = reinterpret_cast<HANDLE>(ULONG_PTR(0x5EED));
constexpr LONG kOk = 0, kNoMessage = 6, kFailed = 31;
}  // namespace

EXPORT HANDLE ldv_open_overlapped(LPCWSTR device, LPCWSTR eventName) {
  if (device == nullptr || !TheDevice().Open(eventName)) return INVALID_HANDLE_VALUE;
  return kHandle;
}

EXPORT LONG ldv_close(HANDLE handle) {
  if (handle != kHandle) return kFailed;
  TheDevice().Close();
  return kOk;
}

EXPORT LONG ldv_read_overlapped(HANDLE handle, void* buffer, DWORD capacity, LPOVERLAPPED) {
  if (handle != kHandle) return kFailed;
  const int n = TheDevice().Read(buffer, capacity);
  if (n > 0) return kOk;
  return n == 0 ? kNoMessage : kFailed;
}

EXPORT LONG ldv_write_overlapped(HANDLE handle, const void* data, DWORD length, LPOVERLAPPED) {
  if (handle != kHandle) return kFailed;
  return TheDevice().Write(data, length) ? kOk : kFailed;
}

EXPORT LONG ldv_io_control(HANDLE, DWORD, void*, DWORD, void*, DWORD, DWORD*) { return kFailed; }

EXPORT SimNativeDevice* SimNativeControl() { return &TheDevice(); }
