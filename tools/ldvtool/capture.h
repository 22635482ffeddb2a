// capture.h - what a command sees of the library's trace while it runs, and
// trace lines as a pcapng capture.
//
// The library writes its trace log (with the serial bytes) to the file of
// --trace, or else to a temporary file of the command's own; LiveTrace
// follows that file. An application can do the same with ldv_debugmode.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ladder.h"
#include "pcapng.h"
#include "tracelog.h"

namespace ldvtool {

// The global options --trace and --debug, as main() applied them.
struct TraceSettings {
  std::string file;
  bool debug = false;
};
TraceSettings& GlobalTrace();

// The link protocol of a serial kind's device name ("SLTA/3" or an open
// line's text); nullopt for the other kinds.
std::optional<Protocol> ProtocolOfDevice(const std::string& name);

// Local midnight of the day of `t`, `days` later (negative: earlier), in
// milliseconds since 1970.
double LocalMidnightMs(std::time_t t, int days);

// "YYYY-MM-DD" of a time in milliseconds since 1970, local time.
std::string DateText(double epochMs);

// Gives each line its date: the last line lies on the day of `last` (the
// file's modification time), and going back through the lines, each
// decrease of the time of day is a midnight. Sets timeMs to milliseconds
// since 1970.
void DateLines(std::vector<TraceLine>& lines, std::time_t last);

// Turns dated trace lines into pcapng packets (messages 'w', 'r'; the serial
// bytes '>', '<' cut into the units of the protocol of the last open) and
// keeps the serial chunks seen (for a ladder).
class TraceRecorder {
 public:
  // `pcap` may be null: chunks only. `protocol`: the protocol of the serial
  // bytes; when it is not given, the first open of a serial kind names it
  // (an open's line follows the bytes of its own exchange: give it when it
  // is known). `fixed`: whatever the opens name.
  TraceRecorder(PcapngWriter* pcap, std::optional<Protocol> protocol, bool fixed = false);
  ~TraceRecorder();
  void Add(const TraceLine& dated);
  // Writes what waits (a unit cut off, an event that might have continued).
  void Finish();
  const std::vector<Chunk>& Chunks() const { return chunks_; }
  std::optional<Protocol> CurrentProtocol() const { return protocol_; }

 private:
  void FlushEvent();
  void WriteUnits(std::vector<Unit> units);

  PcapngWriter* pcap_;
  std::optional<Protocol> protocol_;
  bool fixed_;
  std::unique_ptr<UnitParser> units_;
  std::optional<TraceLine> event_;  // an event whose next line may continue it
  std::vector<Chunk> chunks_;
};

// The trace of the running command, switched on with the serial bytes and
// followed as the library writes it.
class LiveTrace {
 public:
  LiveTrace() = default;
  ~LiveTrace();
  LiveTrace(const LiveTrace&) = delete;
  LiveTrace& operator=(const LiveTrace&) = delete;

  // Switches the trace on (keeping --trace and --debug as they are) and,
  // when `pcapng` is not empty, starts the capture. Returns kOk or the exit
  // code, having said why.
  int Start(const std::string& pcapng, std::optional<Protocol> protocol);
  // Reads what the library added since the last call.
  void Poll();
  const std::vector<Chunk>& Chunks() const { return recorder_->Chunks(); }
  std::optional<Protocol> CurrentProtocol() const { return recorder_->CurrentProtocol(); }
  // Ends the capture and the trace (as the global options had it); false
  // when the capture could not be written (said on stderr).
  bool Stop();

 private:
  std::string file_, temporary_, pcapPath_;
  std::uint64_t offset_ = 0;
  std::string carry_, partial_;
  double midnight_ = 0, previous_ = -1;
  PcapngWriter pcap_;
  std::unique_ptr<TraceRecorder> recorder_;
  bool running_ = false;
};

}  // namespace ldvtool
