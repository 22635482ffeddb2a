// devices.h - how the platform's pieces find one another: CreateFileW hands a
// name to the device kind whose form it has, and the thread trampoline tells
// the registered library entry points about its start and end.
#pragma once

#include "kobject.h"

#include <string>

namespace vplat {

// "COMn:" (serial.cpp). True when the name has the form of a port name; the
// open then either succeeds or fails with the last error set.
bool IsComPortName(LPCWSTR name);
std::shared_ptr<KObject> OpenComPort(LPCWSTR name, DWORD access);

// "XXXn:" with three letters and one digit (streamdev.cpp): a stream driver
// registered under HKLM\Drivers\BuiltIn.
bool IsStreamDeviceName(LPCWSTR name);
std::shared_ptr<KObject> OpenStreamDevice(LPCWSTR name, DWORD access, DWORD share);

// Ordinary files (file.cpp).
std::shared_ptr<KObject> OpenRegularFile(LPCWSTR name, DWORD access, DWORD share,
                                         DWORD disposition, DWORD flags);

// DllMain dispatch (dllmain.cpp), called on a thread made by CreateThread
// before its start routine and after it ends (return or ExitThread).
void NotifyThreadAttach();
void NotifyThreadDetach();

// Registry reads for the platform's own settings (registry.cpp). Empty
// string / false when the key or value is missing.
bool RegistryReadString(LPCWSTR key, LPCWSTR value, std::u16string* out);
bool RegistryReadDword(LPCWSTR key, LPCWSTR value, DWORD* out);

}  // namespace vplat
