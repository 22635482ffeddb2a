// trace.h - the trace log: one line per call, notification and message, with
// a kind letter, the local time to the millisecond and a code, to a UTF-16LE
// log file and/or the debugger output as TraceFlags says.
//
// TraceEvent and TraceText may be called from any thread at any time; the
// output of one call is never interleaved with another's, and ldv_debugmode
// closing the file never races a write.
#pragma once

#include <velmor/ldvtrace.h>
#include <vplat/win32.h>

#include <atomic>

// Bits of TraceFlags.
constexpr DWORD TRACE_FILE = 0x001;       // log file
constexpr DWORD TRACE_DEBUGGER = 0x002;   // debugger output
constexpr DWORD TRACE_SERIAL = 0x004;     // serial bytes, kinds '>' and '<'
constexpr DWORD TRACE_KEEP_FILE = 0x100;  // ldv_debugmode leaves the file alone

extern std::atomic<DWORD> TraceFlags;

// Tests the serial byte-trace bit; callers test it before TraceEvent so that
// no call is made per block of bytes while it is off.
inline bool TraceSerialBytes() { return (TraceFlags.load(std::memory_order_relaxed) & TRACE_SERIAL) != 0; }

void TraceEvent(ldv_trace_kind kind, LONG code, const void* data, DWORD length);
void TraceText(ldv_trace_kind kind, LONG code, LPCWSTR text);
void DumpHex(LPCWSTR prefix, const void* data, DWORD length);

// The trace clock: set once at process attach.
void InitTraceClock();
void GetTraceTime(SYSTEMTIME* time);
// counter * 10^7 / frequency without the 64-bit overflow of the plain product.
LONGLONG TraceTicksToFileTime(LONGLONG counter, LONGLONG frequency);

extern "C" LONG ldv_debugmode_impl(LPCWSTR path, DWORD flags);
