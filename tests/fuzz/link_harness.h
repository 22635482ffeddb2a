// link_harness.h - drives one link protocol object (cSlta, cLps) the way its
// run loop would, on a scripted port, from a fuzz input; checks that every
// message it delivers is a well-formed frame of the bytes it read.
//
// The input is a script of steps, each one byte and its operands:
//   arrival  n, n bytes   the bytes arrive; the line watcher's wake-up
//                         (OnRxEvent) reads what the port holds, up to its
//                         buffer; what it leaves waits for the next read
//   failread              the next wake-up's read fails
//   idle                  one turn of the loop with nothing received: the
//                         transmit event if it is watched and set, else the
//                         wait's time-out (the clock moved by WaitLimit())
//   delay    t            the clock moves by 2t ms with no turn of the loop
//   write    n, n bytes   the application writes a message (TxQueue and
//                         hEvTxPending, as ldv_write does)
//   result   r            how the port takes the writes from now on: all,
//                         none with an error, or half of them
// Messages the protocol delivers are taken from RxQueue after every step.
#pragma once

#include <vplat/testing.h>
#include <vplat/testport.h>
#include <vplat/win32.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "conn/connection.h"
#include "support/connection_access.h"
#include "trace/trace.h"

namespace fuzzlink {

using Bytes = std::vector<std::uint8_t>;

// The adapter's side of the scripted port.
struct Line {
  std::deque<std::uint8_t> waiting;  // arrived, not yet read
  Bytes read;                        // everything the protocol has read, in order
  bool failNextRead = false;
  int writeMode = 0;  // 0 all, 1 fail, 2 half

  static DWORD Read(void* context, void* buffer, DWORD size, DWORD* got) {
    Line& l = *static_cast<Line*>(context);
    if (l.failNextRead) {
      l.failNextRead = false;
      return ERROR_GEN_FAILURE;
    }
    DWORD n = 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (n < size && !l.waiting.empty()) {
      out[n++] = l.waiting.front();
      l.read.push_back(l.waiting.front());
      l.waiting.pop_front();
    }
    *got = n;
    return ERROR_SUCCESS;
  }
  static DWORD Write(void* context, const void*, DWORD size, DWORD* written) {
    Line& l = *static_cast<Line*>(context);
    if (l.writeMode == 1) return ERROR_GEN_FAILURE;
    *written = l.writeMode == 2 ? size / 2 : size;
    return ERROR_SUCCESS;
  }
};

// One connection and one scripted port for the whole process.
struct World {
  Line line;
  cLdvHandle* connection = nullptr;
  HANDLE port = INVALID_HANDLE_VALUE;
};

inline World& TheWorld() {
  static World* w = [] {
    auto* world = new World;
    InitTraceClock();
    InitHandleTable();
    const int h = AllocHandle(1);
    if (h < 1) std::abort();
    world->connection = GetHandle(h);
    world->port = PlatCreateScriptedPort(&Line::Read, &Line::Write, &world->line);
    if (world->port == INVALID_HANDLE_VALUE) std::abort();
    std::atexit([] {
      FreeAllHandles();
      CloseHandle(TheWorld().port);
    });
    return world;
  }();
  return *w;
}

// True when `needle` occurs in `hay`; with anySecond, its second byte (the
// LPS sequence number) may be any value.
inline bool Contains(const Bytes& hay, const Bytes& needle, bool anySecond) {
  if (needle.size() > hay.size()) return false;
  for (std::size_t p = 0; p + needle.size() <= hay.size(); ++p) {
    bool match = true;
    for (std::size_t i = 0; i < needle.size() && match; ++i)
      match = (i == 1 && anySecond) || hay[p + i] == needle[i];
    if (match) return true;
  }
  return false;
}

// The frame a delivered message came from: `lead` (the LPS start byte and a
// sequence number of any value) then N, ~N, command, payload, checksum.
inline bool IsFrameOfInput(const Bytes& message, const Bytes& read, bool lps) {
  if (message.size() < 2 || message[1] != message.size() - 2) return false;
  const std::uint8_t n = static_cast<std::uint8_t>(message.size() - 1);
  Bytes frame;
  if (lps) frame = {0x01, 0x00};
  frame.push_back(n);
  frame.push_back(static_cast<std::uint8_t>(~n));
  frame.push_back(message[0]);
  frame.insert(frame.end(), message.begin() + 2, message.end());
  std::uint8_t sum = 0;
  for (std::size_t i = frame.size() - n; i < frame.size(); ++i) sum = static_cast<std::uint8_t>(sum + frame[i]);
  frame.push_back(static_cast<std::uint8_t>(-sum));
  return Contains(read, frame, lps);
}

// Runs one script against a fresh protocol object of type P (a class that
// makes the hooks of cSerialLink callable: LinkProbe<cSlta>, LinkProbe<cLps>).
template <class P>
void RunScript(const std::uint8_t* data, std::size_t size, bool lps) {
  World& w = TheWorld();
  cLdvHandle* c = w.connection;
  w.line = Line{};
  ConnAccess::RxQueue(c).Clear();
  ConnAccess::TxQueue(c).Clear();
  ResetEvent(c->TxPendingEvent());
  P link(c, w.port);
  link.OnServiceStart();

  std::size_t at = 0;
  auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
  auto check = [&] {
    std::uint8_t buffer[512];
    for (WORD got; (got = ConnAccess::RxQueue(c).Get(buffer, sizeof buffer)) != 0;) {
      const Bytes message(buffer, buffer + got);
      if (IsFrameOfInput(message, w.line.read, lps)) continue;
      std::fprintf(stderr, "delivered a message that is no frame of the input:");
      for (auto b : message) std::fprintf(stderr, " %02X", b);
      std::fprintf(stderr, "\n");
      std::abort();
    }
  };
  while (at < size) {
    switch (next() % 6) {
      case 0: {
        const std::size_t n = next();
        for (std::size_t i = 0; i < n && at < size; ++i) w.line.waiting.push_back(data[at++]);
        if (link.OnRxEvent()) link.OnDeliver();
        break;
      }
      case 1:
        w.line.failNextRead = true;
        if (link.OnRxEvent()) link.OnDeliver();
        break;
      case 2:
        if (link.WatchTxPending() && WaitForSingleObject(c->TxPendingEvent(), 0) == WAIT_OBJECT_0) {
          link.OnTxPending();
        } else {
          PlatAdvanceTickCount(link.WaitLimit());
          if (link.OnTimeout()) link.OnDeliver();
        }
        break;
      case 3:
        PlatAdvanceTickCount(DWORD(next()) * 2);
        break;
      case 4: {
        Bytes message;
        const std::size_t n = next();
        for (std::size_t i = 0; i < n && at < size; ++i) message.push_back(data[at++]);
        if (!message.empty() && ConnAccess::TxQueue(c).Put(message.data(), WORD(message.size())) == 0) SetEvent(c->TxPendingEvent());
        break;
      }
      case 5:
        w.line.writeMode = next() % 3;
        break;
    }
    check();
  }
}

}  // namespace fuzzlink
