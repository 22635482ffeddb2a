#include "backend/ldv.h"

#include <cstring>
#include <mutex>
#include <new>

#include "trace/trace.h"

namespace {

// An entry point found by name, as the type it is known to have.
template <class T>
T EntryPoint(HMODULE module, LPCWSTR name) {
  return reinterpret_cast<T>(reinterpret_cast<void (*)()>(GetProcAddressW(module, name)));
}

// Stand-in for CancelIo where the system library lacks it.
BOOL CancelIoStandBy(HANDLE) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}

std::atomic<DWORD> nextEventId{0x10000000};

void FormatEventName(WCHAR (&name)[16], DWORD value) { vtFormat(name, 16, VTEXT("CLdvEv%08X"), value); }

// Creates the data event "CLdvEv%08X" with value, or, where that name is
// taken already (named objects may be shared by every process of a session),
// with the next free value of the counter. value is left as the one used.
HANDLE CreateDataEvent(WCHAR (&name)[16], DWORD& value) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (attempt > 0) value = nextEventId.fetch_add(1);
    FormatEventName(name, value);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name);
    if (event == nullptr || GetLastError() != ERROR_ALREADY_EXISTS) return event;
    CloseHandle(event);
  }
  return nullptr;
}

}  // namespace

cLdv::cLdv()
    : hDevice(INVALID_HANDLE_VALUE),
      hDataEvent(nullptr),
      dwReadDeadline(GetTickCount()),
      nMode(LDV_MODE_NONE),
      RxBuffer{},
      hKernelModule(nullptr),
      pfnCancelIo(CancelIoStandBy),
      hLibrary(nullptr),
      pfnOpenOverlapped(nullptr),
      pfnClose(nullptr),
      pfnReadOverlapped(nullptr),
      pfnWriteOverlapped(nullptr),
      pfnIoControl(nullptr),
      dwEventId(nextEventId.fetch_add(1)) {
  hKernelModule = LoadLibraryW(VTEXT("KERNEL32.dll"));
  if (hKernelModule != nullptr) {
    if (auto p = EntryPoint<BOOL (*)(HANDLE)>(hKernelModule, VTEXT("CancelIo"))) pfnCancelIo = p;
  }
}

cLdv::~cLdv() {
  Close();
  if (hKernelModule != nullptr) FreeLibrary(hKernelModule);
}

bool cLdv::Open(LPCWSTR name, int kind) {
  WCHAR eventName[16];
  if (kind == 0) {
    nMode = LDV_MODE_STREAM;
    HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    hDevice.store(h);
    DWORD value = DWORD(ULONG_PTR(h));
    hDataEvent.store(CreateDataEvent(eventName, value));
    // The size is a count of characters with the terminating zero (15), as
    // drivers expect it.
    DWORD returned = 0;
    DeviceIoControl(h, IOCTL_LDV_SET_EVENT_NAME, eventName, 15, nullptr, 0, &returned, nullptr);
    return true;
  }
  nMode = LDV_MODE_LIBRARY;
  if (!LoadDriverLibrary()) return false;
  hDataEvent.store(CreateDataEvent(eventName, dwEventId));
  HANDLE h = pfnOpenOverlapped(name, eventName);
  if (h == INVALID_HANDLE_VALUE) return false;
  hDevice.store(h);
  return true;
}

bool cLdv::LoadDriverLibrary() {
  UnloadDriverLibrary();
  HMODULE h = LoadLibraryW(VTEXT("LDV_VNI.DLL"));
  if (h == nullptr) return false;
  pfnOpenOverlapped = EntryPoint<PFN_LDV_OPEN_OVERLAPPED>(h, VTEXT("ldv_open_overlapped"));
  pfnClose = EntryPoint<PFN_LDV_CLOSE>(h, VTEXT("ldv_close"));
  pfnReadOverlapped = EntryPoint<PFN_LDV_READ_OVERLAPPED>(h, VTEXT("ldv_read_overlapped"));
  pfnWriteOverlapped = EntryPoint<PFN_LDV_WRITE_OVERLAPPED>(h, VTEXT("ldv_write_overlapped"));
  pfnIoControl = EntryPoint<PFN_LDV_IO_CONTROL>(h, VTEXT("ldv_io_control"));
  hLibrary.store(h);
  if (pfnOpenOverlapped && pfnClose && pfnReadOverlapped && pfnWriteOverlapped && pfnIoControl) return true;
  UnloadDriverLibrary();
  return false;
}

void cLdv::UnloadDriverLibrary() {
  if (hLibrary.load() == nullptr) return;
  std::unique_lock<std::shared_mutex> lock(csLibrary);
  if (HMODULE h = hLibrary.exchange(nullptr)) FreeLibrary(h);
}

void cLdv::Close() {
  // In the child of a fork() the device and the driver are the parent's.
  if (GetCurrentProcessId() != dwProcessId) {
    Forget();
    return;
  }
  {
    // Each handle is taken out of its field in one atomic step, so that two
    // threads closing at once close it exactly once. The library lock is
    // taken first: a second Close that finds the field empty then cannot
    // unload the library before the first has closed its handle with it.
    std::shared_lock<std::shared_mutex> lock(csLibrary);
    HANDLE h = hDevice.exchange(INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) {
      if (nMode == LDV_MODE_LIBRARY) {
        if (pfnClose && hLibrary.load() != nullptr) pfnClose(h);
      } else {
        pfnCancelIo(h);
        CloseHandle(h);
      }
    }
  }
  if (HANDLE e = hDataEvent.exchange(nullptr)) CloseHandle(e);
  UnloadDriverLibrary();
}

void cLdv::Forget() {
  {
    std::unique_lock<std::shared_mutex> lock(csLibrary);
    HANDLE h = hDevice.exchange(INVALID_HANDLE_VALUE);
    // A stream device's handle is the platform's, which tells no driver of
    // an inherited close; a driver library's handle is the driver's own.
    if (h != INVALID_HANDLE_VALUE && nMode != LDV_MODE_LIBRARY) CloseHandle(h);
    hLibrary.store(nullptr);
  }
  if (HANDLE e = hDataEvent.exchange(nullptr)) CloseHandle(e);
}

BOOL cLdv::Cancel() {
  if (nMode == LDV_MODE_LIBRARY) return FALSE;
  return pfnCancelIo(hDevice.load());
}

int cLdv::LdvRead(void* buffer, DWORD capacity, LPOVERLAPPED overlapped) {
  BYTE* b = static_cast<BYTE*>(buffer);
  b[0] = b[1] = b[2] = b[3] = 0;
  if (nMode == LDV_MODE_LIBRARY) {
    std::shared_lock<std::shared_mutex> lock(csLibrary);
    if (pfnReadOverlapped == nullptr || hLibrary.load() == nullptr) return 0;
    const LONG r = pfnReadOverlapped(hDevice.load(), buffer, capacity, overlapped);
    if (r == 0) return b[1] + 2;
    if (r == 6) return 0;
    return -1;
  }
  DWORD got = 0;
  if (ReadFile(hDevice.load(), buffer, capacity, &got, overlapped)) return int(got);
  if (GetLastError() == ERROR_IO_PENDING) return 0;
  return -1;
}

bool cLdv::LdvWrite(const void* data, DWORD length, LPOVERLAPPED overlapped) {
  if (nMode == LDV_MODE_LIBRARY) {
    std::shared_lock<std::shared_mutex> lock(csLibrary);
    if (pfnWriteOverlapped == nullptr || hLibrary.load() == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    const LONG r = pfnWriteOverlapped(hDevice.load(), data, length, overlapped);
    return r == 0 || r == 8;
  }
  DWORD written = 0;
  if (WriteFile(hDevice.load(), data, length, &written, overlapped)) return true;
  return GetLastError() == ERROR_IO_PENDING;
}

LONG cLdv::Write(cLdvHandle*, const BYTE* data, DWORD length) {
  // Fewer than two bytes hold no message (command and length byte): such a
  // write never reaches the driver.
  if (data == nullptr || length < 2) return 0;
  if (LdvWrite(data, length, nullptr)) return 1;
  const DWORD error = GetLastError();
  return (error == ERROR_ACCESS_DENIED || error == ERROR_OPERATION_ABORTED) ? -1 : 0;
}

bool cLdv::Describe(WCHAR* out, size_t chars) {
  WCHAR text[257] = {};
  DWORD returned = 0;
  HANDLE device = hDevice.load();
  bool ok = DeviceIoControl(device, IOCTL_LDV_DESCRIPTION, nullptr, 0, text, 512, &returned, nullptr);
  if (!ok) {
    std::memset(text, 0, sizeof text);
    ok = DeviceIoControl(device, IOCTL_LDV_DESCRIPTION2, nullptr, 0, text, 512, &returned, nullptr);
  }
  if (!ok || chars < 4) return false;
  text[256] = 0;
  vtCopyN(out, chars, VTEXT(" : "));
  vtCopyN(out + 3, chars - 3, text);
  return true;
}

LONG OpenNativeLink(cLdvHandle*, const sDeviceName& name, eNameResult parse, std::unique_ptr<cLink>* link) {
  // An "LDV" name that is no stream device name never reaches the file
  // system: it fails as a device that does not open. A failed open's
  // object closes what it made (data event, library) as it goes.
  std::unique_ptr<cLdv> ldv(parse == NAME_OK ? new (std::nothrow) cLdv() : nullptr);
  if (ldv == nullptr || !ldv->Open(name.szDevice, name.nAccessMode)) {
    TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, VTEXT("PHYSLON.LPC"));
    return LDV_OPEN_FAILED;
  }
  *link = std::move(ldv);
  return LDV_OK;
}
