// framing.h - the rules that every serial link protocol and ldv_write share:
// which messages a protocol's frame can carry, and the 8-bit checksum.
//
// A message is its command byte, its length byte L and L bytes. A protocol's
// frame carries it when L + 2 is at most the protocol's longest message.
// Pure functions and constants: safe on any thread, no lock.
#pragma once

#include <vplat/win32.h>

// SLTA/2: the frame (L + 4 bytes) must fit the 256-byte frame buffer, so L <= 252.
constexpr WORD SLTA_MAX_MESSAGE = 254;
// LPS: the frame's N = L + 1 must fit a byte, so L <= 254.
constexpr WORD LPS_MAX_MESSAGE = 256;

// True when the caller's bytes hold a message that a frame for messages of
// up to maxMessage bytes carries: the two header bytes, the L bytes that the
// length byte promises, and L + 2 <= maxMessage. Bytes behind the message
// are allowed (they are never framed).
inline bool FramableMessage(const BYTE* b, DWORD length, WORD maxMessage) {
  if (b == nullptr || length < 2 || length > 0xFFFF) return false;
  const DWORD message = DWORD(b[1]) + 2;
  return message <= length && message <= maxMessage;
}

// The 8-bit sum of n bytes. Both protocols make command, payload and
// checksum add up to 0.
inline BYTE Sum8(const BYTE* p, DWORD n) {
  BYTE sum = 0;
  for (DWORD i = 0; i < n; ++i) sum = BYTE(sum + p[i]);
  return sum;
}
