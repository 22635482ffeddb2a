// gaps.cpp - losses of the numbered traffic messages.
#include "gaps.h"

namespace ldvtool {

// Checks the sequence numbers of arriving messages against the next one expected and keeps running
// totals. Take must see the messages in arrival order, since each accepted number sets what the
// next call expects; Summary and AddTo report the totals at any point.
std::string GapCounter::Take(const Bytes& m) {
  ++messages_;
  // Six bytes are command, length and the four number bytes; anything else counts in messages_
  // alone.
  if (m.size() < 6 || m[0] != 0x70 || m[1] < 4) return "";
  ++numbered_;
  const std::uint32_t seq = (std::uint32_t(m[2]) << 24) | (std::uint32_t(m[3]) << 16) | (std::uint32_t(m[4]) << 8) | m[5];
  std::string note;
  if (!first_) {
    first_ = seq;
  } else {
    // Differences modulo 2^32, so that the count goes on past its wrap.
    const std::uint32_t ahead = seq - expected_;
    // The upper half of the range means the number lies behind: 12 with 30 expected gives 2^32 -
    // 18. first_, last_ and expected_ stay as they are.
    if (ahead >= 0x80000000u) {
      ++repeats_;
      return "repeat: " + std::to_string(seq) + " again, " + std::to_string(expected_) + " expected";
    }
    if (ahead != 0) {
      ++gaps_;
      // With 17 expected and 22 arriving, ahead is 5 and the lost numbers are 17 to 21.
      lost_ += ahead;
      note = "gap: " + std::to_string(ahead) + (ahead == 1 ? " message lost, " : " messages lost, ") +
             std::to_string(expected_) + (ahead == 1 ? "" : " to " + std::to_string(seq - 1));
    }
  }
  last_ = seq;
  expected_ = seq + 1;
  return note;
}

std::string GapCounter::Summary() const {
  std::string s = "count-gaps: " + std::to_string(numbered_) + " numbered messages";
  if (first_) s += " (" + std::to_string(*first_) + " to " + std::to_string(*last_) + ")";
  s += " of " + std::to_string(messages_) + ", " + std::to_string(lost_) + " lost in " + std::to_string(gaps_) +
       (gaps_ == 1 ? " gap, " : " gaps, ") + std::to_string(repeats_) + " repeated";
  return s;
}

void GapCounter::AddTo(toolcli::Json& j) const {
  j["messages"] = messages_;
  j["numbered"] = numbered_;
  j["first"] = first_ ? toolcli::Json(*first_) : toolcli::Json(nullptr);
  j["last"] = last_ ? toolcli::Json(*last_) : toolcli::Json(nullptr);
  j["lost"] = lost_;
  j["gaps"] = gaps_;
  j["repeated"] = repeats_;
}

}  // namespace ldvtool
