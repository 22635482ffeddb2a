// debugout_win32.cpp - --debug on Windows. Velmor.dll sends its debugger
// output to OutputDebugStringW and to the destination that
// VELMOR_DEBUG_OUTPUT names when the DLL is loaded (before main), so the tool
// can only say how to see it on stderr.
#include "debugout.h"

#include <vplat/win32.h>

#include <cstdio>

namespace ldvtool {

void DebugOutputToStderr(bool on) {
  if (!on || GetEnvironmentVariableW(L"VELMOR_DEBUG_OUTPUT", nullptr, 0) != 0) return;
  std::fputs("ldvtool: the library's debugger output goes to the debugger (OutputDebugString);\n"
             "  to have it on stderr, start ldvtool with VELMOR_DEBUG_OUTPUT=stderr set.\n",
             stderr);
}

}  // namespace ldvtool
