// Shared helpers of velmor_sim: clock, checksum, record formatting.
#include "sim/sim_common.h"

#include <cstdio>
#include <ctime>

namespace sim {

// Supplies the simulator's time stamps and line checksum, and turns a line record into joined
// bytes or readable text. The functions keep no state between calls; FormatLadder builds each of
// its lines from a time, a direction and the output of HexString.
std::uint64_t MonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

std::uint8_t NegSum8(const std::uint8_t* data, std::size_t length) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < length; ++i) sum = static_cast<std::uint8_t>(sum + data[i]);
  // The cast keeps the result modulo 256: a sum of 0xC0 gives 0x40, and a sum of 0 gives 0.
  return static_cast<std::uint8_t>(0u - sum);
}

Bytes JoinBytes(const std::vector<LineChunk>& record, Direction direction) {
  Bytes out;
  for (const auto& c : record)
    if (c.direction == direction) out.insert(out.end(), c.bytes.begin(), c.bytes.end());
  return out;
}

std::string HexString(const Bytes& bytes) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
    if (i) out += ' ';
    out += buf;
  }
  return out;
}

std::string FormatLadder(const std::vector<LineChunk>& record) {
  std::string out;
  if (record.empty()) return out;
  const std::uint64_t t0 = record.front().timeUs;
  char head[64];
  for (const auto& c : record) {
    // The stamps are unsigned, so one earlier than the first would wrap to a huge time; it is
    // shown as 0 instead.
    const std::uint64_t rel = c.timeUs >= t0 ? c.timeUs - t0 : 0;
    std::snprintf(head, sizeof head, "%4llu.%03llu ms  %s  ",
                  static_cast<unsigned long long>(rel / 1000),
                  static_cast<unsigned long long>(rel % 1000),
                  c.direction == Direction::kHostToAdapter ? "host -> adapter" : "host <- adapter");
    out += head;
    out += HexString(c.bytes);
    out += '\n';
  }
  return out;
}

}  // namespace sim
