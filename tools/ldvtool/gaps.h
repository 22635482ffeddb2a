// gaps.h - counting the losses of numbered messages: the traffic of the
// simulated interfaces (command 0x70, data bytes 0-3 a 32-bit big-endian
// sequence number) as monitor --count-gaps checks it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json_out.h"
#include "ladder.h"

namespace ldvtool {

class GapCounter {
 public:
  // Takes one arrival. Returns a line for a gap ("gap: 5 messages lost, 17
  // to 21") or a repeat ("repeat: 12 again, 30 expected"), or "" for the next
  // number in order and for messages that carry no number.
  std::string Take(const Bytes& message);
  // "count-gaps: 1000 numbered messages (0 to 999) of 1000, 0 lost in 0
  // gaps, 0 repeated".
  std::string Summary() const;
  // Adds messages, numbered, first, last, lost, gaps and repeated to `j`.
  void AddTo(toolcli::Json& j) const;
  std::uint64_t Lost() const { return lost_; }
  std::uint64_t Repeats() const { return repeats_; }

 private:
  std::uint64_t messages_ = 0, numbered_ = 0, lost_ = 0, gaps_ = 0, repeats_ = 0;
  std::optional<std::uint32_t> first_, last_;
  std::uint32_t expected_ = 0;
};

}  // namespace ldvtool
