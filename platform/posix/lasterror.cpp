// lasterror.cpp - the thread's last error code.
#include <vplat/win32.h>

namespace {
thread_local DWORD tLastError = 0;
}

extern "C" VPLAT_API DWORD GetLastError(void) { return tLastError; }
extern "C" VPLAT_API void SetLastError(DWORD dwErrCode) { tLastError = dwErrCode; }
