// ladder.h - what went over a serial line between host and adapter, as units
// of its link protocol, and how ldvtool shows them: a text ladder for the
// terminal and a self-contained HTML page.
//
// Input is a list of chunks in the order they happened, each with its sender
// and a time: from the simulated adapter's line record (demo) or from the
// serial byte lines '>' (host wrote) and '<' (host read) of a trace log. One
// parser per protocol cuts each direction's byte stream into units:
//   SLTA/2: request 01, go-ahead FE, and after the other side's go-ahead a
//           frame N ~N command payload checksum;
//   LPS:    frames 01 seq N ~N command payload checksum, ACK 06, NAK 15.
// Anything else is shown as stray bytes; a frame with a wrong header or
// checksum, or cut off, is shown as such. The parsers never read past the
// bytes they were given. A message that the library dropped (trace lines of
// kind 'd') is shown as a note on the host's lifeline, where it happened.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ldvtool {

using Bytes = std::vector<std::uint8_t>;

enum class Side : std::uint8_t { kHost, kAdapter };
enum class Protocol : std::uint8_t { kSlta, kLps };

struct Chunk {
  Side from;
  double timeMs;      // any origin; the ladder shows times relative to the first chunk
  std::string stamp;  // the clock text of a trace line ("12:03:04.567"), or empty
  Bytes bytes;
  // Not bytes on the line but a message the library dropped, with the code
  // of its 'd' line (enum ldv_trace_drop); its bytes are the message's.
  bool dropped = false;
  int reason = 0;
};

struct Unit {
  Side from;
  double timeMs;
  std::string stamp;
  std::string kind;   // "request", "go-ahead", "frame", "ACK", "NAK", "stray", "bad frame", "cut-off frame", "drop"
  std::string text;   // decoded, one line
  Bytes bytes;        // the unit's bytes on the line (a drop: the message's)
  bool fault = false; // wrong header/checksum, stray, cut-off or dropped
  bool note = false;  // a note on the sender's lifeline, not an arrow (a drop)
};

// Splits the chunks into protocol units.
std::vector<Unit> ParseUnits(Protocol protocol, const std::vector<Chunk>& chunks);

// The same, chunk by chunk, for a line watched while it runs: Take() hands
// over the units completed so far; Finish() the rest (a unit still waiting
// for bytes is shown cut off), sorted by time.
class UnitParser {
 public:
  explicit UnitParser(Protocol protocol);
  ~UnitParser();
  UnitParser(const UnitParser&) = delete;
  UnitParser& operator=(const UnitParser&) = delete;
  void Add(const Chunk& chunk);
  std::vector<Unit> Take();
  std::vector<Unit> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A network-interface command byte in words, e.g. "22 net-mgmt, tx queue".
std::string CommandName(std::uint8_t command);
// A whole message (command, L, payload) in one line.
std::string DescribeMessage(const Bytes& message);
// The code of a trace line of kind 'd' (enum ldv_trace_drop) in words.
std::string DropReasonText(int reason);

// Upper-case hex separated by blanks; longer than `max` bytes ends in " ...".
std::string Hex(const Bytes& bytes, std::size_t max = 64);

// The ladder as text: one line per unit, host on the left, adapter on the right.
std::string LadderText(const std::vector<Unit>& units);
// The ladder as a complete HTML document (inline CSS, no scripts).
std::string LadderHtml(const std::vector<Unit>& units, const std::string& title);

}  // namespace ldvtool
