// debugout_win32.cpp - --debug on Windows. Velmor.dll sends its debugger
// output to OutputDebugStringW and to the destination that
// VELMOR_DEBUG_OUTPUT names when the DLL is loaded, which is before main; so
// with that unset the tool runs its own command line again in a child
// process that has it set to stderr, and ends with the child's exit code.
#include "debugout.h"

#include <vplat/win32.h>

#include <cstdio>
#include <string>

namespace ldvtool {

std::optional<int> DebugOutputToStderr(bool on) {
  if (!on || GetEnvironmentVariableW(L"VELMOR_DEBUG_OUTPUT", nullptr, 0) != 0) return std::nullopt;
  WCHAR self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH || !SetEnvironmentVariableW(L"VELMOR_DEBUG_OUTPUT", L"stderr")) return std::nullopt;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE* into[3] = {&startup.hStdInput, &startup.hStdOutput, &startup.hStdError};
  for (int i = 0; i < 3; ++i) {
    *into[i] = GetStdHandle(which[i]);
    if (*into[i] != nullptr && *into[i] != INVALID_HANDLE_VALUE)
      SetHandleInformation(*into[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  std::wstring line = GetCommandLineW();  // CreateProcessW may write to it
  PROCESS_INFORMATION child = {};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child)) {
    std::fprintf(stderr, "ldvtool: --debug could not start ldvtool again (error %lu); going on without it\n",
                 GetLastError());
    SetEnvironmentVariableW(L"VELMOR_DEBUG_OUTPUT", nullptr);
    return std::nullopt;
  }
  // Ctrl+C reaches the child as well: it ends the command, this waits.
  SetConsoleCtrlHandler(nullptr, TRUE);
  CloseHandle(child.hThread);
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hProcess);
  return int(code);
}

}  // namespace ldvtool
