// A stream driver for the device prefix LON, serving the simulated network
// interface. Register it with
//   [HKEY_LOCAL_MACHINE\Drivers\BuiltIn\SimLdv]
//   "Prefix"="LON"
//   "Dll"="libvelmor_simldv.so"
//   "Index"=dword:00000001
// and open it as "LDV/LON1:".
#include "native_device.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
constexpr DWORD kSetEventName = 0x8300A454;
constexpr DWORD kDescription = 0x83006400;
constexpr DWORD kDescription2 = 0x43504C00;
constexpr DWORD_PTR kDeviceContext = 0x1D;
}  // namespace

EXPORT DWORD_PTR LON_Init(LPCWSTR, LPCVOID) { return kDeviceContext; }
EXPORT BOOL LON_Deinit(DWORD_PTR) { return TRUE; }

EXPORT DWORD_PTR LON_Open(DWORD_PTR device, DWORD, DWORD) {
  if (device != kDeviceContext || !TheDevice().Open(nullptr)) {
    SetLastError(ERROR_DEV_NOT_EXIST);
    return 0;
  }
  return 0x0F;
}

EXPORT BOOL LON_Close(DWORD_PTR) {
  TheDevice().Close();
  return TRUE;
}

EXPORT DWORD LON_Read(DWORD_PTR, LPVOID buffer, DWORD count) {
  const int n = TheDevice().Read(buffer, count);
  return n > 0 ? DWORD(n) : DWORD(-1);
}

EXPORT DWORD LON_Write(DWORD_PTR, LPCVOID data, DWORD count) {
  return TheDevice().Write(data, count) ? count : DWORD(-1);
}

EXPORT BOOL LON_IOControl(DWORD_PTR, DWORD code, PBYTE in, DWORD inLength, PBYTE out, DWORD outLength,
                          PDWORD returned) {
  switch (code) {
    case kSetEventName: {
      // The size is a count of characters with the terminating zero.
      if (in == nullptr || inLength == 0) break;
      std::u16string name(reinterpret_cast<const char16_t*>(in), inLength - 1);
      TheDevice().SetEvent(name.c_str());
      return TRUE;
    }
    case kDescription:
    case kDescription2:
      if (out != nullptr && TheDevice().Describe(code == kDescription2, out, outLength)) {
        if (returned) *returned = outLength;
        return TRUE;
      }
      break;
  }
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

EXPORT SimNativeDevice* SimNativeControl() { return &TheDevice(); }
