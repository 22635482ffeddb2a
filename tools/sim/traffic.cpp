// Messages originated on the network side: traffic and scripts.
#include "sim/traffic.h"

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

// A decimal number of at most `max`; false for anything else.
bool ParseNumber(const std::string& text, std::uint64_t max, std::uint64_t& value) {
  // Twelve digits at most keep the sum far below 2^64, so it cannot wrap before the comparison
  // with max. Leading zeros count as digits too.
  if (text.empty() || text.size() > 12) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value <= max;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "70 02 55 66", "70:02:55:66" or "70025566"; false with the reason.
bool ParseHexMessage(const std::string& text, Bytes& out, std::string& why) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == ':') {
      // A separator may stand only where whole bytes end: "70 02" passes, "7 0" fails after one
      // digit. Repeated separators are harmless, as the digit count does not change between them.
      if (digits.size() % 2) return why = "a hex byte has one digit", false;
      continue;
    }
    if (HexValue(c) < 0) return why = std::string("'") + c + "' is not a hex digit", false;
    digits += c;
  }
  if (digits.size() % 2) return why = "a hex byte has one digit", false;
  // The even count checked above guarantees that digits[i + 1] exists. Bytes are appended, so out
  // should be empty on entry.
  for (std::size_t i = 0; i < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(HexValue(digits[i]) * 16 + HexValue(digits[i + 1])));
  return true;
}

}  // namespace

std::optional<TrafficPlan> ParseTraffic(const std::string& text, std::size_t longest, std::string& error) {
  // Without a colon this is npos, and substr(0, npos) gives the whole text as the rate.
  const auto colon = text.find(':');
  std::uint64_t rate = 0, size = 0;
  if (!ParseNumber(text.substr(0, colon), 100000, rate) || rate == 0) {
    error = "the traffic '" + text + "' needs RATE[:SIZE], RATE messages per second 1..100000";
    return std::nullopt;
  }
  // "50" leaves size at 0, which means random sizes. "50:" and "50:0" are errors, since an empty
  // number does not parse and 0 is below the minimum.
  if (colon != std::string::npos &&
      (!ParseNumber(text.substr(colon + 1), longest, size) || size < kTrafficMinSize)) {
    error = "the traffic '" + text + "' needs a SIZE of " + std::to_string(kTrafficMinSize) + ".." +
            std::to_string(longest) + " bytes (the whole message)";
    return std::nullopt;
  }
  return TrafficPlan{static_cast<unsigned>(rate), static_cast<std::size_t>(size)};
}

std::optional<std::vector<ScriptEntry>> ParseScript(const std::string& text, std::size_t longest, std::string& error) {
  std::vector<ScriptEntry> script;
  std::istringstream in(text);
  std::string line;
  // Skipped lines count as well, so the number in an error matches the file.
  for (unsigned number = 1; std::getline(in, line); ++number) {
    // getline leaves the '\r' of a CRLF line ending, also because LoadScript reads in binary mode.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t p = 0;
    while (p < line.size() && std::isspace(static_cast<unsigned char>(line[p]))) ++p;
    if (p == line.size() || line[p] == '#') continue;
    const auto fail = [&](const std::string& why) {
      error = "line " + std::to_string(number) + ": " + why;
      return std::nullopt;
    };
    std::size_t end = p;
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
    ScriptEntry entry;
    if (!ParseNumber(line.substr(p, end - p), 1000000000000ull, entry.ms))
      return fail("'" + line.substr(p, end - p) + "' is not a time in milliseconds (expected MS HEX)");
    // Equal times are allowed and keep their order in the file. Due() looks only at the next
    // entry, so it relies on this ordering.
    if (!script.empty() && entry.ms < script.back().ms)
      return fail("the time " + std::to_string(entry.ms) + " ms is before the line above's (" +
                  std::to_string(script.back().ms) + " ms)");
    std::string why;
    if (!ParseHexMessage(line.substr(end), entry.message, why)) return fail(why);
    // A line with a time alone parses as an empty message and ends here. This check must come
    // before message[1] is read.
    if (entry.message.size() < 2) return fail("a message needs at least its command and length byte");
    // For "70 02 55 66" the length byte is 2 and the size 4 = 2 + 2.
    if (entry.message.size() != 2u + entry.message[1])
      return fail("the length byte says " + std::to_string(entry.message[1]) + " bytes follow, but " +
                  std::to_string(entry.message.size() - 2) + " do");
    if (entry.message.size() > longest)
      return fail("the message has " + std::to_string(entry.message.size()) + " bytes; this interface's longest is " +
                  std::to_string(longest));
    script.push_back(std::move(entry));
  }
  return script;
}

std::optional<std::vector<ScriptEntry>> LoadScript(const std::string& path, std::size_t longest, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = path + ": cannot be read (" + std::strerror(errno) + ")";
    return std::nullopt;
  }
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) {
    error = path + ": cannot be read";
    return std::nullopt;
  }
  auto script = ParseScript(text.str(), longest, error);
  if (!script) error = path + ": " + error;
  return script;
}

Bytes TrafficMessage(std::uint32_t sequence, std::size_t size) {
  if (size < kTrafficMinSize) size = kTrafficMinSize;
  Bytes m(size);
  m[0] = kTrafficCommand;
  // The length byte leaves out the command and itself, so it can describe at most 257 bytes in
  // all.
  m[1] = static_cast<std::uint8_t>(size - 2);
  m[2] = static_cast<std::uint8_t>(sequence >> 24);
  m[3] = static_cast<std::uint8_t>(sequence >> 16);
  m[4] = static_cast<std::uint8_t>(sequence >> 8);
  m[5] = static_cast<std::uint8_t>(sequence);
  // A message of 8 bytes ends in 06 07; from j = 256 the value starts again at 0.
  for (std::size_t j = kTrafficMinSize; j < size; ++j) m[j] = static_cast<std::uint8_t>(j);
  return m;
}

void NetworkOrigin::SetTraffic(const TrafficPlan& plan, std::size_t longest) {
  traffic_ = plan;
  longest_ = longest;
}

void NetworkOrigin::SetScript(std::vector<ScriptEntry> script) {
  script_ = std::move(script);
  script_next_ = 0;
}

// Stays true after the last script entry has gone out, because entries are copied from script_ and
// not removed.
bool NetworkOrigin::Active() const { return traffic_.rate != 0 || !script_.empty(); }

void NetworkOrigin::Begin(std::uint64_t nowUs) {
  if (begun_) return;
  begun_ = true;
  begin_us_ = nowUs;
}

std::uint64_t NetworkOrigin::TrafficDueUs() const {
  // UINT64_MAX stands for never, so callers can compare times without a special case.
  if (!begun_ || traffic_.rate == 0) return UINT64_MAX;
  // Message k at k / RATE seconds, from the start: no drift from rounding.
  return begin_us_ + sent_ * 1000000u / traffic_.rate;
}

std::uint64_t NetworkOrigin::NextUs() const {
  std::uint64_t next = TrafficDueUs();
  if (begun_ && script_next_ < script_.size()) next = std::min(next, begin_us_ + script_[script_next_].ms * 1000u);
  return next;
}

std::size_t NetworkOrigin::NextSize() {
  if (traffic_.size != 0) return traffic_.size;
  // Keeps the range below from wrapping when longest_ is under the minimum. With 257 the modulus
  // is 252, giving sizes 6 to 257.
  const std::size_t top = longest_ < kTrafficMinSize ? kTrafficMinSize : longest_;
  // xorshift64: the same sizes in every run.
  random_ ^= random_ << 13;
  random_ ^= random_ >> 7;
  random_ ^= random_ << 17;
  return kTrafficMinSize + static_cast<std::size_t>(random_ % (top - kTrafficMinSize + 1));
}

std::vector<NetworkOrigin::Item> NetworkOrigin::Due(std::uint64_t nowUs, std::size_t room, std::uint64_t& dropped) {
  std::vector<Item> due;
  dropped = 0;
  if (!begun_) return due;
  for (;;) {
    const std::uint64_t traffic = TrafficDueUs();
    const std::uint64_t script =
        script_next_ < script_.size() ? begin_us_ + script_[script_next_].ms * 1000u : UINT64_MAX;
    // Script messages neither check room nor use it up.
    if (script <= traffic && script <= nowUs) {
      due.push_back({script_[script_next_++].message, false});
    } else if (traffic <= nowUs && room > 0) {
      due.push_back({TrafficMessage(sequence_++, NextSize()), true});
      ++sent_;
      --room;
    } else if (traffic <= nowUs) {
      // No room: every traffic message due by now is lost at once (their
      // numbers are used up, so the host sees the gap).
      const std::uint64_t total = (nowUs - begin_us_) * traffic_.rate / 1000000u + 1;
      // Due times round down, so total can lag: at 3 per second message 1 is due at 333333 us,
      // where total is still 1. Counting at least one keeps the loop moving.
      const std::uint64_t lost = total > sent_ ? total - sent_ : 1;
      sent_ += lost;
      sequence_ += static_cast<std::uint32_t>(lost);
      dropped += lost;
    } else {
      // Both schedules now lie after nowUs, so NextUs() gives a later time.
      return due;
    }
  }
}

}  // namespace sim
