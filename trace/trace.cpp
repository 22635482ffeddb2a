#include "trace/trace.h"

#include <mutex>

std::atomic<DWORD> TraceFlags{0};

namespace {

// Guards hTraceLog and orders the output of concurrent trace calls.
std::mutex csTrace;
HANDLE hTraceLog = INVALID_HANDLE_VALUE;

LONGLONG TraceTimeBase = 0;
LONGLONG TraceCounterFrequency = 0;

constexpr size_t kLineChars = 256;

bool TraceOn() { return (TraceFlags.load(std::memory_order_relaxed) & (TRACE_FILE | TRACE_DEBUGGER)) != 0; }

LONGLONG FileTimeValue(const FILETIME& ft) {
  return LONGLONG((ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

int FormatHead(WCHAR* head, size_t cch, ldv_trace_kind kind, LONG code) {
  SYSTEMTIME st;
  GetTraceTime(&st);
  return vtFormat(head, cch, VTEXT("%c %02d:%02d:%02d.%03d %2d"), kind, st.wHour, st.wMinute, st.wSecond,
                  st.wMilliseconds, code);
}

// One line of up to 32 bytes in hex behind a prefix: "prefix%04X " then " %02X" each.
int FormatHexLine(WCHAR* line, size_t cch, LPCWSTR prefix, DWORD offset, const BYTE* bytes, DWORD length) {
  int n = vtFormat(line, cch, VTEXT("%s%04X "), prefix, offset);
  for (DWORD i = offset; i < offset + 32 && i < length; ++i)
    n += vtFormat(line + n, cch - n, VTEXT(" %02X"), bytes[i]);
  return n;
}

// Writes one whole line with one write call: the file is opened for
// appending, so the line cannot be torn by another process's writes.
void WriteLog(const WCHAR* text, size_t chars) {
  // The file holds UTF-16LE; WCHAR units are written in little-endian order.
  BYTE buffer[2 * (kLineChars + 8)];
  size_t n = chars < kLineChars + 8 ? chars : kLineChars + 8;
  for (size_t i = 0; i < n; ++i) {
    buffer[2 * i] = BYTE(text[i]);
    buffer[2 * i + 1] = BYTE(text[i] >> 8);
  }
  DWORD written = 0;
  WriteFile(hTraceLog, buffer, DWORD(2 * n), &written, nullptr);
}

}  // namespace

LONGLONG TraceTicksToFileTime(LONGLONG counter, LONGLONG frequency) {
  const LONGLONG q = counter / frequency, r = counter % frequency;
  return q * 10000000 + r * 10000000 / frequency;
}

void InitTraceClock() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  FILETIME t;
  GetSystemTimeAsFileTime(&t);
  TraceCounterFrequency = f.QuadPart;
  TraceTimeBase = TraceCounterFrequency > 0 ? FileTimeValue(t) - TraceTicksToFileTime(c.QuadPart, TraceCounterFrequency)
                                            : 0;
}

void GetTraceTime(SYSTEMTIME* time) {
  FILETIME utc;
  if (TraceCounterFrequency > 0) {
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    const ULONGLONG u = ULONGLONG(TraceTimeBase + TraceTicksToFileTime(c.QuadPart, TraceCounterFrequency));
    utc.dwLowDateTime = DWORD(u);
    utc.dwHighDateTime = DWORD(u >> 32);
  } else {
    // No counter (or a clock never started): stamp with the system time.
    GetSystemTimeAsFileTime(&utc);
  }
  FILETIME local;
  FileTimeToLocalFileTime(&utc, &local);
  FileTimeToSystemTime(&local, time);
}

void DumpHex(LPCWSTR prefix, const void* data, DWORD length) {
  const BYTE* bytes = static_cast<const BYTE*>(data);
  const DWORD lines = (length + 31) / 32;
  for (DWORD k = 0; k < lines; ++k) {
    WCHAR line[kLineChars];
    FormatHexLine(line, kLineChars, prefix, 32 * k, bytes, length);
    NKDbgPrintfW(VTEXT("%s\n"), line);
  }
}

void TraceEvent(ldv_trace_kind kind, LONG code, const void* data, DWORD length) {
  if (!TraceOn()) return;
  const DWORD flags = TraceFlags.load(std::memory_order_relaxed);
  WCHAR head[64];
  FormatHead(head, 64, kind, code);
  const char* mark = (kind == LDV_TRACE_READ || kind == LDV_TRACE_SERIAL_IN) ? "< " : "> ";
  const bool withBytes = data != nullptr && length != 0;
  const BYTE* bytes = static_cast<const BYTE*>(data);

  std::lock_guard<std::mutex> lock(csTrace);
  if (flags & TRACE_DEBUGGER) {
    if (withBytes) {
      WCHAR prefix[96];
      vtFormat(prefix, 96, VTEXT("VELMOR: %s  %hs"), head, mark);
      DumpHex(prefix, data, length);
    } else {
      NKDbgPrintfW(VTEXT("VELMOR: %s  \n"), head);
    }
  }
  if (hTraceLog == INVALID_HANDLE_VALUE) return;
  if (!withBytes) {
    WCHAR line[64 + 2];
    const int n = vtFormat(line, 64 + 2, VTEXT("%s\r\n"), head);
    WriteLog(line, size_t(n));
    return;
  }
  WCHAR prefix[96];
  vtFormat(prefix, 96, VTEXT("%s  %hs"), head, mark);
  const DWORD lines = (length + 31) / 32;
  for (DWORD k = 0; k < lines; ++k) {
    WCHAR line[kLineChars];
    int n = FormatHexLine(line, kLineChars - 2, prefix, 32 * k, bytes, length);
    n += vtFormat(line + n, kLineChars - n, VTEXT("\r\n"));
    WriteLog(line, size_t(n));
  }
}

void TraceText(ldv_trace_kind kind, LONG code, LPCWSTR text) {
  if (!TraceOn()) return;
  SYSTEMTIME st;
  GetTraceTime(&st);
  // The text is cut to fit the line; the line always ends in CR LF.
  WCHAR line[kLineChars];
  int n = vtFormat(line, kLineChars - 2, VTEXT("%c %02d:%02d:%02d.%03d %2d  %s"), kind, st.wHour, st.wMinute,
                   st.wSecond, st.wMilliseconds, code, text ? text : VTEXT(""));
  n += vtFormat(line + n, kLineChars - n, VTEXT("\r\n"));

  std::lock_guard<std::mutex> lock(csTrace);
  if (TraceFlags.load(std::memory_order_relaxed) & TRACE_DEBUGGER) NKDbgPrintfW(VTEXT("VELMOR: %s"), line);
  if (hTraceLog == INVALID_HANDLE_VALUE) return;
  WriteLog(line, size_t(n));
}

extern "C" LONG ldv_debugmode_impl(LPCWSTR path, DWORD flags) {
  std::lock_guard<std::mutex> lock(csTrace);
  TraceFlags.store(flags);
  if (!(flags & (TRACE_FILE | TRACE_KEEP_FILE))) {
    if (hTraceLog != INVALID_HANDLE_VALUE) {
      CloseHandle(hTraceLog);
      hTraceLog = INVALID_HANDLE_VALUE;
    }
    return 0;
  }
  if (hTraceLog != INVALID_HANDLE_VALUE) return 0;
  WCHAR defaultPath[256];
  const bool useDefault = path == nullptr || path[0] == 0;
  if (useDefault) vtFormat(defaultPath, 256, VTEXT("%s%s%s"), VTEXT("TEMP"), VTEXT("\\"), VTEXT("velmor.log"));
  if (flags & TRACE_KEEP_FILE) return 0;
  // The default name is predictable in a directory that others can write:
  // never follow a symbolic link planted there.
  const DWORD attributes = FILE_ATTRIBUTE_NORMAL | (useDefault ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  // Opened for appending: every write lands at the file's end in one piece,
  // so the lines of other processes tracing to the same file (the default
  // one is shared) interleave whole instead of overwriting one another.
  hTraceLog = CreateFileW(useDefault ? defaultPath : path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_ALWAYS, attributes, nullptr);
  if (hTraceLog == INVALID_HANDLE_VALUE) return 4;
  return 0;
}
