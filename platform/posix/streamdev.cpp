// streamdev.cpp - stream drivers opened by device names such as "LON1:".
//
// A driver is registered under a subkey of HKLM\Drivers\BuiltIn with
// "Prefix" (REG_SZ, matched without regard to case), "Index" (REG_DWORD, the
// digit of the name) and "Dll" (REG_SZ, loaded like LoadLibraryW). With the
// prefix as registered, PFX, it exports PFX_Init, PFX_Deinit, PFX_Open,
// PFX_Close, PFX_Read, PFX_Write and PFX_IOControl, and may export
// PFX_Cancel (CancelIo) and PFX_PreClose.
//
// Driver contracts (every call is made with no lock of the platform held,
// on the caller's thread, and may block):
//  - PFX_Init(key, NULL): at the first open of the device; key is the
//    driver's registry key below HKLM, "Drivers\\BuiltIn\\<subkey>". Returns
//    the device context, 0 on failure.
//  - PFX_Open(device context, access, share): for each CreateFileW. Returns
//    the open context, 0 on failure.
//  - PFX_Read / PFX_Write / PFX_IOControl: ReadFile / WriteFile /
//    DeviceIoControl on a handle; several may run at once on one handle.
//  - PFX_Cancel(open context): CancelIo on a handle (optional).
//  - PFX_PreClose(open context): when the last handle is closed, so that the
//    driver can wake calls still blocked in it (optional).
//  - PFX_Close(open context): after the handle is closed and the last call
//    in progress on it has returned.
//  - PFX_Deinit(device context), then the library is freed: after the last
//    PFX_Close of the device. The next open loads and initialises again.
// A failing driver call sets the last error itself; it is left as it is.
#include "devices.h"

#include <vplat/hooks.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

namespace vplat {
namespace {

struct DriverEntries {
  PFN_STREAM_INIT init = nullptr;
  PFN_STREAM_DEINIT deinit = nullptr;
  PFN_STREAM_OPEN open = nullptr;
  PFN_STREAM_CLOSE close = nullptr;
  PFN_STREAM_READ read = nullptr;
  PFN_STREAM_WRITE write = nullptr;
  PFN_STREAM_IOCONTROL ioControl = nullptr;
  BOOL (*cancel)(DWORD_PTR) = nullptr;
  void (*preClose)(DWORD_PTR) = nullptr;
};

// One device ("LON1:"). `users` counts open handles and opens in progress,
// under the table lock; `life` orders initialisation against teardown.
struct Device {
  std::mutex life;
  int users = 0;
  bool ready = false;  // loaded and initialised (under life)
  HMODULE library = nullptr;
  DriverEntries fn;
  DWORD_PTR context = 0;
};

std::mutex& TableLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::map<std::u16string, std::shared_ptr<Device>>& Devices() {
  static auto* m = new std::map<std::u16string, std::shared_ptr<Device>>;
  return *m;
}

constexpr const WCHAR kBuiltIn[] = u"Drivers\\BuiltIn";

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c; }

std::u16string QueryString(HKEY key, LPCWSTR name) {
  WCHAR buf[MAX_PATH];
  DWORD type = 0, size = sizeof buf;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  buf[std::min<DWORD>(size / sizeof(WCHAR), MAX_PATH - 1)] = 0;
  return buf;
}

struct Registration {
  std::u16string keyPath, prefix, dll;
};

// Finds the registration of prefix + digit under HKLM\Drivers\BuiltIn.
bool FindRegistration(const std::u16string& prefix, DWORD index, Registration* out) {
  HKEY root = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBuiltIn, 0, KEY_READ, &root) != ERROR_SUCCESS)
    return false;
  bool found = false;
  for (DWORD i = 0; !found; ++i) {
    WCHAR sub[256];
    DWORD cch = 256;
    if (RegEnumKeyExW(root, i, sub, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, sub, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    std::u16string pfx = QueryString(key, u"Prefix");
    DWORD idx = 0, type = 0, size = sizeof idx;
    bool hasIndex = RegQueryValueExW(key, u"Index", nullptr, &type,
                                     reinterpret_cast<BYTE*>(&idx), &size) == ERROR_SUCCESS &&
                    type == REG_DWORD && size == sizeof idx;
    if (pfx.size() == 3 && vtCmpI(pfx.c_str(), prefix.c_str()) == 0 && hasIndex &&
        idx == index) {
      out->dll = QueryString(key, u"Dll");
      out->prefix = pfx;
      out->keyPath = std::u16string(kBuiltIn) + u"\\" + sub;
      found = !out->dll.empty();
    }
    RegCloseKey(key);
  }
  RegCloseKey(root);
  return found;
}

template <class F>
bool Resolve(HMODULE lib, const std::u16string& prefix, const char* suffix, F* out) {
  std::string name = vt::ToUtf8(prefix) + suffix;
  // Through void(*)(), the one function type that casts to any other quietly.
  *out = reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(lib, name.c_str())));
  return *out != nullptr;
}

// Loads and initialises the driver; called with d.life held.
bool StartDevice(Device& d, const std::u16string& prefix, DWORD index) {
  Registration reg;
  if (!FindRegistration(prefix, index, &reg)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  HMODULE lib = LoadLibraryW(reg.dll.c_str());
  if (!lib) return false;  // ERROR_MOD_NOT_FOUND
  DriverEntries fn;
  const std::u16string& p = reg.prefix;
  if (!Resolve(lib, p, "_Init", &fn.init) || !Resolve(lib, p, "_Deinit", &fn.deinit) ||
      !Resolve(lib, p, "_Open", &fn.open) || !Resolve(lib, p, "_Close", &fn.close) ||
      !Resolve(lib, p, "_Read", &fn.read) || !Resolve(lib, p, "_Write", &fn.write) ||
      !Resolve(lib, p, "_IOControl", &fn.ioControl)) {
    FreeLibrary(lib);
    SetLastError(ERROR_PROC_NOT_FOUND);
    return false;
  }
  Resolve(lib, p, "_Cancel", &fn.cancel);
  Resolve(lib, p, "_PreClose", &fn.preClose);
  SetLastError(ERROR_SUCCESS);
  DWORD_PTR context = fn.init(reg.keyPath.c_str(), nullptr);
  if (context == 0) {
    DWORD err = GetLastError();
    FreeLibrary(lib);
    SetLastError(err ? err : ERROR_DEV_NOT_EXIST);
    return false;
  }
  d.library = lib;
  d.fn = fn;
  d.context = context;
  d.ready = true;
  return true;
}

// Gives back one user of the device; the last one tears the driver down.
// The last error is kept for the caller.
void ReleaseDevice(const std::shared_ptr<Device>& d) {
  {
    std::lock_guard<std::mutex> g(TableLock());
    if (--d->users > 0) return;
  }
  DWORD err = GetLastError();
  {
    std::lock_guard<std::mutex> life(d->life);
    {
      // An open that came in meanwhile keeps the driver.
      std::lock_guard<std::mutex> g(TableLock());
      if (d->users > 0 || !d->ready) {
        SetLastError(err);
        return;
      }
    }
    d->ready = false;
    d->fn.deinit(d->context);
    FreeLibrary(d->library);
    d->library = nullptr;
    d->context = 0;
  }
  SetLastError(err);
}

class StreamHandle : public KObject {
 public:
  StreamHandle(std::shared_ptr<Device> device, DWORD_PTR openContext)
      : device_(std::move(device)), open_(openContext) {}

  // Runs when the last reference goes: after CloseHandle and after every
  // call in progress on the handle has returned. In the child of a fork()
  // the open is the parent's: the driver is not told of the close there.
  ~StreamHandle() override {
    if (Inherited()) return;
    device_->fn.close(open_);
    ReleaseDevice(device_);
  }

  BOOL Read(void* buffer, DWORD size, DWORD* got) override {
    DWORD n = device_->fn.read(open_, buffer, size);
    if (n == static_cast<DWORD>(-1)) {
      if (got) *got = 0;
      return FALSE;
    }
    if (got) *got = n;
    return TRUE;
  }

  BOOL Write(const void* data, DWORD size, DWORD* written) override {
    DWORD n = device_->fn.write(open_, data, size);
    if (n == static_cast<DWORD>(-1)) {
      if (written) *written = 0;
      return FALSE;
    }
    if (written) *written = n;
    return TRUE;
  }

  BOOL IoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                 DWORD* returned) override {
    DWORD actual = 0;
    BOOL ok = device_->fn.ioControl(open_, code, static_cast<PBYTE>(in), inSize,
                                    static_cast<PBYTE>(out), outSize, &actual);
    if (returned) *returned = actual;
    return ok;
  }

  BOOL Cancel() override { return device_->fn.cancel ? device_->fn.cancel(open_) : TRUE; }

  void OnLastHandleClosed() override {
    if (device_->fn.preClose && !Inherited()) device_->fn.preClose(open_);
  }

 private:
  std::shared_ptr<Device> device_;
  DWORD_PTR open_;
};

bool IsAsciiLetter(WCHAR c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

}  // namespace

bool IsStreamDeviceName(LPCWSTR name) {
  return name && IsAsciiLetter(name[0]) && IsAsciiLetter(name[1]) && IsAsciiLetter(name[2]) &&
         name[3] >= u'0' && name[3] <= u'9' && name[4] == u':' && name[5] == 0;
}

std::shared_ptr<KObject> OpenStreamDevice(LPCWSTR name, DWORD access, DWORD share) {
  if (!IsStreamDeviceName(name)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  std::u16string prefix{name, 3};
  DWORD index = static_cast<DWORD>(name[3] - u'0');
  std::u16string key;
  for (int i = 0; i < 4; ++i) key += Upper(name[i]);

  std::shared_ptr<Device> d;
  {
    std::lock_guard<std::mutex> g(TableLock());
    auto& slot = Devices()[key];
    if (!slot) slot = std::make_shared<Device>();
    d = slot;
    ++d->users;
  }
  {
    std::lock_guard<std::mutex> life(d->life);
    if (!d->ready && !StartDevice(*d, prefix, index)) {
      DWORD err = GetLastError();
      std::lock_guard<std::mutex> g(TableLock());
      --d->users;
      SetLastError(err);
      return nullptr;
    }
  }
  // This user keeps the driver initialised from here on.
  SetLastError(ERROR_SUCCESS);
  DWORD_PTR open = d->fn.open(d->context, access, share);
  if (open == 0) {
    if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_GEN_FAILURE);
    ReleaseDevice(d);
    return nullptr;
  }
  return std::make_shared<StreamHandle>(std::move(d), open);
}

}  // namespace vplat
