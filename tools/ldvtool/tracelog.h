// tracelog.h - reading the library's trace log: UTF-16LE text, one line per
// event or text, CR LF at the end of each line; an event with bytes is one
// line per 32 bytes, each with the offset of its first byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ladder.h"

namespace ldvtool {

// Turns UTF-16LE bytes into UTF-8 text. A byte-order mark at the start is
// skipped; an odd last byte is left in `carry` for the next call (so that a
// file read while it grows converts the same as one read whole).
std::string Utf16LeToUtf8(const std::string& bytes, std::string& carry);

struct TraceLine {
  char kind = 0;        // one of enum ldv_trace_kind (<velmor/ldvtrace.h>)
  std::string stamp;    // "HH:MM:SS.mmm"
  double timeMs = 0;    // the stamp in ms since midnight
  int code = 0;
  bool hasBytes = false;
  unsigned offset = 0;  // of the first byte on this line
  Bytes bytes;
  std::string text;     // of a text line ('o', 'v' with text)
  unsigned number = 0;  // the line's number in its file, when the reader sets it
};

// Parses one line (without its CR LF); nullopt when it has not the form of a
// trace line.
std::optional<TraceLine> ParseTraceLine(const std::string& line);

// The serial byte lines of a whole log as line chunks ('>' from the host,
// '<' from the adapter), and its dropped messages ('d') as drop chunks,
// continuation lines of one event joined. `protocol`
// is the link protocol of the last serial open ('o' with "SLTA/" or "LPS/")
// when the log names one.
std::vector<Chunk> SerialChunks(const std::vector<TraceLine>& lines, std::optional<Protocol>& protocol);

// The trace lines of a whole log's text (UTF-8, as Utf16LeToUtf8 gives it),
// each with its line number; lines of other forms are left out.
std::vector<TraceLine> ParseTraceText(const std::string& text);

// What replay sends: the application's messages that the interface took
// ('w' with code 1), continuation lines joined, each with its time in ms from
// the first one (a day added each time the time of day goes back by more
// than 12 hours: the log ran past midnight; a smaller step back, from lines
// of threads that came out of order, counts as no time). The Neuron-ID
// request that each open sends of its own is left out. nullopt with the
// reason in `error` when the log's opens overlap (an open succeeds while
// another is in force: several interfaces or handles, which one device
// cannot replay).
struct ReplayMessage {
  Bytes message;
  double atMs = 0;
  std::string stamp;
  unsigned line = 0;
};
std::optional<std::vector<ReplayMessage>> ReplayPlan(const std::vector<TraceLine>& lines, std::string& error);

}  // namespace ldvtool
