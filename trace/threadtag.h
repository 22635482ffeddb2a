// threadtag.h - tags that mark the library's threads in a private heap.
//
// A tag is an 88-byte record: the magic "QuenThreadMagic" with its zero, the
// thread id and the process id (4 bytes each, least significant first) and
// the thread's name as 8-bit text of at most 63 characters. The library keeps
// no list of tags: a thread removes its own tag just before it exits by
// walking the heaps of its process and matching magic and thread id.
#pragma once

#include <vplat/win32.h>

// Called by each of the library's threads on itself, before its main loop.
void RegisterQuenThread(LPCWSTR name);
// Called by the thread on itself immediately before it exits.
void UnRegisterQuenThread(DWORD threadId);
// The private heap of the tags; null until a registration has created it.
// For tests and diagnostics, which walk it to read the tags back.
HANDLE GetThreadTagHeap();
