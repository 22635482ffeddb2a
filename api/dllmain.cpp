#include "api/dllmain.h"

#include <atomic>

#include "api/kinds.h"
#include "conn/connection.h"
#include "trace/trace.h"

DBGPARAM DbgZoneSettings = {
    VTEXT(""),
    {VTEXT("Default"), VTEXT("Init"), VTEXT("Thread"), VTEXT("Extra"), VTEXT("Error"), VTEXT("Sock"), VTEXT("Pipe"), VTEXT("n/a"), VTEXT("Dump1"), VTEXT("Dump2"), VTEXT("Dump3"),
     VTEXT("n/a"), VTEXT("n/a"), VTEXT("n/a"), VTEXT("n/a"), VTEXT("n/a")},
    0x00000010,  // the "Error" zone only
};

namespace {

LPCWSTR ReasonName(DWORD reason) {
  switch (reason) {
    case DLL_PROCESS_DETACH: return VTEXT("DLL_PROCESS_DETACH");
    case DLL_PROCESS_ATTACH: return VTEXT("DLL_PROCESS_ATTACH");
    case DLL_THREAD_ATTACH: return VTEXT("DLL_THREAD_ATTACH");
    case DLL_THREAD_DETACH: return VTEXT("DLL_THREAD_DETACH");
    default: return VTEXT("???");
  }
}

// Replaces ulZoneMask by a 4-byte value of the key; a missing value, or one
// of any other length, leaves the mask alone (a buffer that was too small
// may have been written partly, so the read goes to a local word first).
void ReadZoneMask(HKEY key, LPCWSTR name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
      size == sizeof value)
    std::atomic_ref<ULONG>(DbgZoneSettings.ulZoneMask).store(value);
}

// Names the module, reads the zone mask from HKLM\DebugZones ("Quenbri",
// then the module's own value, which wins) and registers the zones.
void InitDebugZones(HINSTANCE hInstance) {
  // 0x4000000A: the modules (and processes), without the heap lists.
  HANDLE snapshot =
      CreateToolhelp32Snapshot(TH32CS_SNAPNOHEAPS | TH32CS_SNAPMODULE | TH32CS_SNAPPROCESS, GetCurrentProcessId());
  if (snapshot != INVALID_HANDLE_VALUE) {
    MODULEENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Module32First(snapshot, &entry); more; more = Module32Next(snapshot, &entry)) {
      if (entry.hModule != hInstance) continue;
      if (WCHAR* dot = const_cast<WCHAR*>(vtRChr(entry.szModule, VTEXT('.')))) *dot = 0;
      vtFormat(DbgZoneSettings.lpszName, 32, VTEXT("%.29ls"), entry.szModule);
      break;
    }
    CloseToolhelp32Snapshot(snapshot);
  }
  HKEY key;
  // Reading values needs the query right (a key opened with none reads
  // nothing on Windows).
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, VTEXT("DebugZones"), 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
    ReadZoneMask(key, VTEXT("Quenbri"));
    ReadZoneMask(key, DbgZoneSettings.lpszName);  // an empty name reads the unnamed value
    RegCloseKey(key);
  }
  RegisterDbgZones(hInstance, &DbgZoneSettings);
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD reason, LPVOID reserved) {
  // A plain word written by every call, on whichever thread starts or ends.
  std::atomic_ref<ULONG> mask(DbgZoneSettings.ulZoneMask);
  LPCWSTR name = ReasonName(reason);
  const DWORD inst = DWORD(ULONG_PTR(hInstance));
  NKDbgPrintfW(VTEXT("Velmor!DllMain(ulZoneMask1=%08X hInst=%08lX Reason=%X=%s)\n"), mask.load(), inst,
               reason, name);
  if (reason == DLL_PROCESS_ATTACH) InitDebugZones(hInstance);
  NKDbgPrintfW(VTEXT("Velmor!DllMain(ulZoneMask2=%08X hInst=%08lX Reason=%X=%s)\n"), mask.load(), inst,
               reason, name);
  mask.store(0x0000FFFF);
  NKDbgPrintfW(VTEXT("Velmor!DllMain(ulZoneMask3=%08X hInst=%08lX Reason=%X=%s)\n"), 0x0000FFFFu, inst,
               reason, name);
  if (reason == DLL_PROCESS_ATTACH) {
    InitTraceClock();
    InitHandleTable();
    StartLibrary();
  } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    // An unload. Where threads hold the library loaded, every thread of it
    // has dropped its reference, so none uses a connection any more (one may
    // still be ending in the system's code, or be the message thread whose
    // end dropped the last reference, running this); elsewhere the
    // connections' destruction ends their threads. At
    // process exit (reserved set) the system has ended the other threads
    // wherever they were, perhaps holding a lock of the library: nothing is
    // freed then, the process's end frees it.
    FreeAllHandles();
    DeleteHandleTable();
  }
  return TRUE;
}
