// ldv.h - the backend of the native interface kinds: an LDV stream driver
// opened as a device ("LDV/..."), or the driver library LDV_VNI.DLL with its
// overlapped entry points ("MIP/...").
//
// It is the native kinds' link object (conn/backend.h): made by their open,
// one per session.
//
// Threads: Open and Close run on the application thread that opens or closes
// the connection; Close also on the message thread after a device error.
// LdvRead runs on the message thread, LdvWrite on application threads, at the
// same time and without a lock: drivers must accept that.
#pragma once

#include <vplat/win32.h>

#include <atomic>
#include <shared_mutex>

#include "conn/connection.h"

// Entry points of LDV_VNI.DLL.
typedef HANDLE (*PFN_LDV_OPEN_OVERLAPPED)(LPCWSTR device, LPCWSTR eventName);
typedef LONG (*PFN_LDV_CLOSE)(HANDLE handle);
typedef LONG (*PFN_LDV_READ_OVERLAPPED)(HANDLE handle, void* buffer, DWORD capacity, LPOVERLAPPED overlapped);
typedef LONG (*PFN_LDV_WRITE_OVERLAPPED)(HANDLE handle, const void* data, DWORD length, LPOVERLAPPED overlapped);
typedef LONG (*PFN_LDV_IO_CONTROL)(HANDLE handle, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                                   DWORD* returned);

// Control codes sent to the stream driver.
constexpr DWORD IOCTL_LDV_SET_EVENT_NAME = 0x8300A454;  // input: event name, size in characters
constexpr DWORD IOCTL_LDV_DESCRIPTION = 0x83006400;     // output: description, wide text
constexpr DWORD IOCTL_LDV_DESCRIPTION2 = 0x43504C00;    // second form of the same question

constexpr LONG LDV_MODE_NONE = 0;
constexpr LONG LDV_MODE_STREAM = 128;
constexpr LONG LDV_MODE_LIBRARY = 1;
// A read takes the longest message any interface hands over.
constexpr DWORD LDV_RX_CAPACITY = MAX_RX_MESSAGE;

class cLdv : public cLink {
 public:
  cLdv();
  ~cLdv() override;

  // The link's part (conn/backend.h). Serve is the native read loop
  // (backend/msgthread.cpp); Write hands the message to the driver; Describe
  // asks the driver for its description; Release is Close.
  BYTE Serve(cLdvHandle* connection) override;
  LONG Write(cLdvHandle* connection, const BYTE* data, DWORD length) override;
  bool Describe(WCHAR* text, size_t chars) override;
  void Release() override { Close(); }

  // kind 0: stream driver, kind 1: LDV_VNI.DLL. True when open.
  bool Open(LPCWSTR name, int kind);
  // Closes whatever is open; each handle exactly once, also when the message
  // thread and the close routine get here at the same time. In the child of
  // a fork() it only forgets (Forget).
  void Close();
  // Close for a backend inherited across fork(): the device and the driver
  // library are the parent's, so the driver is not called and the library
  // stays loaded; only this process's handles are closed.
  void Forget();
  BOOL Cancel();
  // Length of the message read (> 0), 0 for none, -1 on failure (the last
  // error is left as the failed call set it).
  int LdvRead(void* buffer, DWORD capacity, LPOVERLAPPED overlapped);
  bool LdvWrite(const void* data, DWORD length, LPOVERLAPPED overlapped);
  bool LoadDriverLibrary();
  void UnloadDriverLibrary();

  std::atomic<HANDLE> hDevice;
  std::atomic<HANDLE> hDataEvent;
  DWORD dwReadDeadline;
  LONG nMode;
  BYTE RxBuffer[LDV_RX_CAPACITY];
  HMODULE hKernelModule;
  BOOL (*pfnCancelIo)(HANDLE);
  std::atomic<HMODULE> hLibrary;
  PFN_LDV_OPEN_OVERLAPPED pfnOpenOverlapped;
  PFN_LDV_CLOSE pfnClose;
  PFN_LDV_READ_OVERLAPPED pfnReadOverlapped;
  PFN_LDV_WRITE_OVERLAPPED pfnWriteOverlapped;
  PFN_LDV_IO_CONTROL pfnIoControl;

  // A value unique among live backends that names the data event in the
  // library mode (the object's address does not fit 32 bits here).
  DWORD dwEventId;
  // The process that made the backend.
  const DWORD dwProcessId = GetCurrentProcessId();

 private:
  // Calls into the driver library hold this shared; unloading the library
  // holds it exclusively, so that a write in progress on an application
  // thread never runs in a library that was just unloaded.
  std::shared_mutex csLibrary;
};

// The native kinds' open (a kind row's pfnOpen): a backend object opened on
// the device text, mode 0 for "LDV", 1 for "MIP" (sDeviceName::nAccessMode).
// An "LDV" name that is no stream device name, a backend the heap refuses
// and a device that does not open all fail alike, traced "PHYSLON.LPC".
LONG OpenNativeLink(cLdvHandle* connection, const sDeviceName& name, eNameResult parse, std::unique_ptr<cLink>* link);
