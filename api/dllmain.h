// dllmain.h - the library's entry point and its debug zones.
#pragma once

#include <vplat/win32.h>

// Called by the platform when the library is loaded (DLL_PROCESS_ATTACH) and
// unloaded (DLL_PROCESS_DETACH), and on every thread that starts or ends
// through CreateThread. Announces each call with three debugger lines;
// process attach starts the trace clock, creates the handle-table lock and
// hands the connection its services (StartLibrary),
// process detach by an unload (reserved null) frees every connection and
// deletes the lock; at process exit (reserved set, Windows) it frees nothing.
// On Windows this is the DLL's entry point itself, under the loader lock.
// Returns 1.
BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD reason, LPVOID reserved);

// The module's debug-zone record, handed to RegisterDbgZones at attach.
extern DBGPARAM DbgZoneSettings;
