// debug.cpp - the debugger-output channel: NKDbgPrintfW, OutputDebugStringW,
// the test sink, the VELMOR_DEBUG_OUTPUT destination, and the registry of
// debug zones.
#include "core_internal.h"

#include <vplat/hooks.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace vplat {
namespace {

struct Channel {
  // Recursive: a sink that itself prints must not deadlock.
  std::recursive_mutex lock;
  PFN_PLAT_DEBUG_SINK sink = nullptr;
  void* context = nullptr;
  bool destinationKnown = false;
  int fd = -1;  // -1: nowhere
  std::vector<std::pair<HMODULE, LPDBGPARAM>> zones;
  std::vector<std::u16string> kept;  // DebugLineAtLoad's lines that went nowhere
};

Channel& C() {
  static Channel* c = new Channel;  // never destroyed: output may come late
  return *c;
}

// Called with the channel's lock held.
void OpenDestination(Channel& c) {
  c.destinationKnown = true;
  const char* where = getenv("VELMOR_DEBUG_OUTPUT");
  if (!where || !*where) return;
  if (std::string(where) == "stderr") {
    c.fd = STDERR_FILENO;
    return;
  }
  c.fd = open(where, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
}

void WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the channel drops what it cannot deliver
    done += static_cast<size_t>(n);
  }
}

void Emit(LPCWSTR text) {
  // Output never changes the caller's last error.
  const DWORD saved = GetLastError();
  const int savedErrno = errno;
  Channel& c = C();
  {
    std::lock_guard g(c.lock);
    if (c.sink) {
      c.sink(c.context, text);
    } else {
      if (!c.destinationKnown) OpenDestination(c);
      if (c.fd >= 0) WriteAll(c.fd, vt::ToUtf8(text));
    }
  }
  errno = savedErrno;
  SetLastError(saved);
}

}  // namespace

void DebugLineAtLoad(LPCWSTR text) {
  Channel& c = C();
  std::lock_guard g(c.lock);
  if (!c.sink && !c.destinationKnown) OpenDestination(c);
  if (!c.sink && c.fd < 0) {
    c.kept.emplace_back(text);
    return;
  }
  Emit(text);
}

}  // namespace vplat

using namespace vplat;

extern "C" {

VPLAT_API void PlatSetDebugSink(PFN_PLAT_DEBUG_SINK pfnSink, void* pContext) {
  Channel& c = C();
  std::lock_guard g(c.lock);
  c.sink = pfnSink;
  c.context = pContext;
  if (!pfnSink) return;
  std::vector<std::u16string> kept;
  kept.swap(c.kept);
  for (const auto& line : kept) pfnSink(pContext, line.c_str());
}

VPLAT_API void NKDbgPrintfW(LPCWSTR lpszFmt, ...) {
  if (!lpszFmt) return;
  // One call's text; longer output is cut at the buffer's end.
  char16_t buf[1024];
  buf[0] = 0;
  va_list ap;
  va_start(ap, lpszFmt);
  vtFormatV(buf, sizeof buf / sizeof buf[0], lpszFmt, ap);
  va_end(ap);
  Emit(buf);
}

VPLAT_API void OutputDebugStringW(LPCWSTR lpOutputString) {
  if (!lpOutputString) return;
  Emit(lpOutputString);
}

VPLAT_API BOOL RegisterDbgZones(HMODULE hMod, LPDBGPARAM lpdbgparam) {
  if (!lpdbgparam) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Channel& c = C();
  std::lock_guard g(c.lock);
  for (auto& z : c.zones) {
    if (z.first == hMod) {
      z.second = lpdbgparam;
      return TRUE;
    }
  }
  c.zones.emplace_back(hMod, lpdbgparam);
  return TRUE;
}

}  // extern "C"
