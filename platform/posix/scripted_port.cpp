// scripted_port.cpp - the test hook of vplat/testport.h: a kernel object
// whose reads and writes are answered by the caller's functions.
#include <vplat/testport.h>

#include "kobject.h"

#include <memory>

namespace vplat {
namespace {

// Passes each read and write to a callback and turns the returned error code into a BOOL plus last
// error. It takes no lock around the callbacks.
class ScriptedPort final : public KObject {
 public:
  ScriptedPort(PFN_PLAT_PORT_READ read, PFN_PLAT_PORT_WRITE write, void* context)
      : read_(read), write_(write), context_(context) {}

  BOOL Read(void* buffer, DWORD size, DWORD* got) override {
    DWORD n = 0;
    // Without a read callback, the call fails with ERROR_NOT_SUPPORTED and a count of 0.
    const DWORD error = read_ ? read_(context_, buffer, size, &n) : ERROR_NOT_SUPPORTED;
    return Finish(error, n > size ? size : n, got);
  }
  BOOL Write(const void* data, DWORD size, DWORD* written) override {
    DWORD n = 0;
    const DWORD error = write_ ? write_(context_, data, size, &n) : ERROR_NOT_SUPPORTED;
    // Caps the callback's count at the request: 12 reported for 8 bytes becomes 8.
    return Finish(error, n > size ? size : n, written);
  }

 private:
  static BOOL Finish(DWORD error, DWORD n, DWORD* count) {
    // Stored before the error check, so a failed call still reports its partial count.
    if (count) *count = n;
    if (error == ERROR_SUCCESS) return TRUE;
    SetLastError(error);
    return FALSE;
  }

  const PFN_PLAT_PORT_READ read_;
  const PFN_PLAT_PORT_WRITE write_;
  // Not freed here; it must stay valid while callbacks that use it can still run.
  void* const context_;
};

}  // namespace
}  // namespace vplat

extern "C" VPLAT_API HANDLE PlatCreateScriptedPort(PFN_PLAT_PORT_READ pfnRead, PFN_PLAT_PORT_WRITE pfnWrite,
                                                   void* pContext) {
  return vplat::HandleInsert(std::make_shared<vplat::ScriptedPort>(pfnRead, pfnWrite, pContext));
}
