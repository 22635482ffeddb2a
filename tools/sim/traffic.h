// sim/traffic.h - messages that a simulated interface originates on its
// network side by itself: a steady flow of numbered messages (traffic) and a
// script of messages at given times. Both start at the host's first open.
//
// Traffic: RATE messages per second, each of SIZE bytes in all (command,
// length byte L and L bytes), command 0x70, data bytes 0-3 a 32-bit
// big-endian sequence number from 0, every further byte j of the message the
// value j & 0xFF. Without a SIZE each message's size is drawn from 6 to the
// kind's longest (a fixed seed, so that two runs send the same sizes).
//
// Script: a text file of lines "MS HEX": MS milliseconds since the host's
// first open (not decreasing from line to line), HEX the whole message in
// hex (blanks, ':' between bytes or none: "70 02 55 66", "70:02:55:66",
// "70025566"). Blank lines and lines starting with '#' are ignored.
//
// NetworkOrigin keeps both schedules on a clock of microseconds that its
// user gives (the adapter clock, the platform's tick count), so that a test
// moving that clock moves them. It is not thread-safe: one thread uses it.
#ifndef VELMOR_SIM_TRAFFIC_H
#define VELMOR_SIM_TRAFFIC_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/sim_common.h"

namespace sim {

inline constexpr std::uint8_t kTrafficCommand = 0x70;
// The shortest traffic message: command, L, four bytes of sequence number.
inline constexpr std::size_t kTrafficMinSize = 6;

struct TrafficPlan {
  unsigned rate = 0;     // messages per second; 0: none
  std::size_t size = 0;  // the whole message; 0: random from 6 to the longest
};

struct ScriptEntry {
  std::uint64_t ms = 0;  // since the host's first open
  Bytes message;
};

// "RATE[:SIZE]" (RATE 1..100000, SIZE 6..longest). nullopt with the reason
// in `error` when it is not of that form.
std::optional<TrafficPlan> ParseTraffic(const std::string& text, std::size_t longest, std::string& error);

// A script's text; nullopt with "line N: reason" in `error` for the first
// bad line (no time, a bad hex byte, a message whose length byte disagrees
// with its size or that is longer than `longest`, a time before the line
// above's).
std::optional<std::vector<ScriptEntry>> ParseScript(const std::string& text, std::size_t longest, std::string& error);
// The same from a file; "PATH: reason" (the file not readable, or
// "PATH: line N: reason").
std::optional<std::vector<ScriptEntry>> LoadScript(const std::string& path, std::size_t longest, std::string& error);

// The traffic message with this sequence number and size.
Bytes TrafficMessage(std::uint32_t sequence, std::size_t size);

class NetworkOrigin {
 public:
  // Before Begin(). `longest` is the kind's longest message (for random sizes).
  void SetTraffic(const TrafficPlan& plan, std::size_t longest);
  void SetScript(std::vector<ScriptEntry> script);
  // Whether there is anything to originate at all.
  bool Active() const;

  // The host's first open at `nowUs`: both schedules start. Later calls do
  // nothing.
  void Begin(std::uint64_t nowUs);
  bool Begun() const { return begun_; }

  struct Item {
    Bytes message;
    bool traffic = false;  // a traffic message (may be dropped when the host falls behind)
  };
  // Everything due by `nowUs`, in order of time (script before traffic at the
  // same time), with at most `room` traffic messages: the traffic messages
  // due beyond it are lost (the interface had no room for them), their
  // sequence numbers used up, their count in `dropped`. Script messages are
  // never dropped.
  std::vector<Item> Due(std::uint64_t nowUs, std::size_t room, std::uint64_t& dropped);
  // When the next message is due, or UINT64_MAX (none, or not begun).
  std::uint64_t NextUs() const;
  // The sequence number the next traffic message will carry.
  std::uint32_t NextSequence() const { return sequence_; }

 private:
  std::uint64_t TrafficDueUs() const;
  std::size_t NextSize();

  TrafficPlan traffic_;
  std::size_t longest_ = 0;
  std::vector<ScriptEntry> script_;
  std::size_t script_next_ = 0;
  bool begun_ = false;
  std::uint64_t begin_us_ = 0;
  std::uint32_t sequence_ = 0;
  std::uint64_t sent_ = 0;  // traffic messages so far (sets the next one's time)
  std::uint64_t random_ = 0x9E3779B97F4A7C15ull;
};

}  // namespace sim

#endif  // VELMOR_SIM_TRAFFIC_H
