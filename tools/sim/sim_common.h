// sim/sim_common.h - types shared by the simulated network interface and the
// simulated serial adapters (velmor_sim).
//
// What a user of velmor_sim needs to know:
//   * Include as #include "sim/<header>.h"; the target velmor_sim exports the
//     folder above tools/sim as its include directory. Link velmor_sim (it
//     needs only the C++ standard library, POSIX and pthreads; it does not use
//     the library or its platform layer).
//   * An adapter (SltaAdapter, LpsAdapter) owns the master side of a
//     pseudo-terminal and one thread that speaks the adapter side of a link
//     protocol on it. The host (the library, or a test) opens SlavePath().
//   * Every public method of NiModel and of the adapters may be called from
//     any thread at any time after construction; none blocks for longer than
//     a short lock, except the Wait* calls (which take a time-out) and Stop().
//   * Errors are reported by return values (false, empty optional); nothing
//     throws except std::bad_alloc, and nothing prints.
//   * Time: the adapters' protocol time-outs run on an adapter clock, which is
//     CLOCK_MONOTONIC plus an offset that tests move with AdvanceClock(): a
//     time-out whose limit has passed fires at once, without any sleep. Time
//     stamps of the line record and of turnarounds are plain CLOCK_MONOTONIC
//     microseconds (comparable with other monotonic stamps, never shifted).
#ifndef VELMOR_SIM_COMMON_H
#define VELMOR_SIM_COMMON_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<std::uint8_t>;

// A fault count that never runs out (until the fault is cleared).
inline constexpr unsigned kAlways = std::numeric_limits<unsigned>::max();

// Microseconds of CLOCK_MONOTONIC.
std::uint64_t MonotonicUs();

enum class Direction : std::uint8_t {
  kHostToAdapter,  // bytes the adapter read from the line
  kAdapterToHost,  // bytes the adapter wrote to the line (one write each)
};

// One chunk on the line: one read() of the adapter, or one write() of it.
struct LineChunk {
  Direction direction;
  Bytes bytes;
  std::uint64_t timeUs;  // CLOCK_MONOTONIC µs: after the read, or after the write
};

// All bytes of one direction in a record, joined in order.
Bytes JoinBytes(const std::vector<LineChunk>& record, Direction direction);

// A record as a ladder, one line per chunk, e.g.
//   "  12.345 ms  host -> adapter  01"
//   "  12.401 ms  host <- adapter  FE"
// Times are relative to the first chunk. Each line ends in '\n'.
std::string FormatLadder(const std::vector<LineChunk>& record);

// Bytes as upper-case hex separated by blanks: "01 FE 60 A0".
std::string HexString(const Bytes& bytes);

// A host-side response time: the adapter wrote a unit that the host must
// answer (SLTA: a request 0x01 or go-ahead 0xFE or frame; LPS: a frame, or
// the ACK of the host's frame, which its next frame answers), and the host's
// next bytes arrived (the unit of a pending answer cleared by ClearRecord
// waits for none). turnaroundUs = answerStartUs - sentEndUs.
struct Turnaround {
  Bytes sent;                  // the adapter's unit that was answered
  std::uint64_t sentEndUs;     // CLOCK_MONOTONIC µs after its last byte was written
  std::uint64_t answerStartUs; // CLOCK_MONOTONIC µs when the first answering byte was read
  std::uint64_t turnaroundUs;
};

// Counters of one adapter. Fields that a protocol has no use for stay 0.
struct LineCounters {
  std::uint64_t bytesIn = 0;        // bytes read from the host
  std::uint64_t bytesOut = 0;       // bytes written to the host
  std::uint64_t framesReceived = 0; // host frames with right header and checksum
  std::uint64_t framesSent = 0;     // frames written to the host (resends included)
  std::uint64_t badHeaders = 0;     // host frames dropped for a wrong N / ~N
  std::uint64_t badChecksums = 0;   // host frames dropped (SLTA) or NAKed (LPS) for their checksum
  std::uint64_t rxTimeouts = 0;     // host frames that did not complete in time
  std::uint64_t strayBytes = 0;     // bytes that were neither a unit nor part of a frame
  // SLTA/2
  std::uint64_t requestsReceived = 0; // host requests 0x01
  std::uint64_t goAheadsSent = 0;     // 0xFE sent
  std::uint64_t requestsSent = 0;     // adapter requests 0x01 (retries included)
  std::uint64_t requestRetries = 0;   // requests repeated after the go-ahead time-out
  std::uint64_t announcements = 0;    // command-only frames 0x10..0x2F from the host
  std::uint64_t replies60 = 0;        // 0x60 frames from the host (reply to a 0x50)
  // LPS
  std::uint64_t acksSent = 0;
  std::uint64_t naksSent = 0;
  std::uint64_t acksReceived = 0;
  std::uint64_t naksReceived = 0;
  std::uint64_t repeatsIgnored = 0; // host frames that repeated the last non-zero sequence number
  std::uint64_t resends = 0;        // adapter frames sent again (NAK, time-out, lost ACK)
  std::uint64_t givenUp = 0;        // adapter frames dropped after the last try
  std::uint64_t ackTimeouts = 0;    // adapter frames sent again because no answer came in time
  // both
  std::uint64_t messagesToModel = 0; // messages handed to the NiModel
  std::uint64_t messagesDropped = 0; // messages to the host that could not be framed or were given up
  std::uint64_t wrongRateBytes = 0;  // host bytes lost because the host's port ran at another rate
  std::uint64_t originated = 0;      // messages of the traffic and the script queued for the host
  std::uint64_t originDropped = 0;   // traffic messages lost for want of room
};

// Line checksum used by both protocols: the two's complement of the 8-bit sum
// of the bytes, so that the bytes plus the checksum add up to 0.
std::uint8_t NegSum8(const std::uint8_t* data, std::size_t length);

}  // namespace sim

#endif  // VELMOR_SIM_COMMON_H
