// tracelog.cpp - trace log text and its serial byte lines.
#include "tracelog.h"

#include <velmor/ldv.hpp>
#include <velmor/ldvkinds.h>
#include <velmor/ldvtrace.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace ldvtool {

std::string Utf16LeToUtf8(const std::string& bytes, std::string& carry) {
  std::string all = carry + bytes;
  carry.clear();
  if (all.size() % 2) {
    carry = all.substr(all.size() - 1);
    all.pop_back();
  }
  std::basic_string<LDVCHAR> wide;  // UTF-16 on every platform
  wide.reserve(all.size() / 2);
  for (std::size_t i = 0; i + 1 < all.size(); i += 2)
    wide.push_back(static_cast<LDVCHAR>(static_cast<unsigned char>(all[i]) |
                                        (static_cast<unsigned char>(all[i + 1]) << 8)));
  // A surrogate pair cut by the read waits for its second half.
  if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) {
    const LDVCHAR last = wide.back();
    wide.pop_back();
    carry = std::string{static_cast<char>(last & 0xFF), static_cast<char>(last >> 8)} + carry;
  }
  return velmor::to_utf8(wide);
}

namespace {

bool Digits(const std::string& s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<TraceLine> ParseTraceLine(const std::string& line) {
  // "k HH:MM:SS.mmm %2d" then "" | "  text" | "  < 0000  01 FE ..."
  if (line.size() < 17 || line[1] != ' ' || line[4] != ':' || line[7] != ':' || line[10] != '.') return std::nullopt;
  if (!Digits(line, 2, 2) || !Digits(line, 5, 2) || !Digits(line, 8, 2) || !Digits(line, 11, 3)) return std::nullopt;
  if (line[14] != ' ') return std::nullopt;
  TraceLine t;
  t.kind = line[0];
  t.stamp = line.substr(2, 12);
  t.timeMs = ((std::atoi(line.substr(2, 2).c_str()) * 60 + std::atoi(line.substr(5, 2).c_str())) * 60 +
              std::atoi(line.substr(8, 2).c_str())) * 1000.0 + std::atoi(line.substr(11, 3).c_str());
  std::size_t p = 15;
  while (p < line.size() && line[p] == ' ') ++p;
  const std::size_t codeStart = p;
  if (p < line.size() && line[p] == '-') ++p;
  const std::size_t digitStart = p;
  while (p < line.size() && std::isdigit(static_cast<unsigned char>(line[p]))) ++p;
  if (p == digitStart || p - digitStart > 10) return std::nullopt;
  t.code = static_cast<int>(std::strtol(line.substr(codeStart, p - codeStart).c_str(), nullptr, 10));
  if (p == line.size()) return t;
  if (line.compare(p, 2, "  ") != 0) return std::nullopt;
  const std::string rest = line.substr(p + 2);
  // Bytes: "< 0000  01 FE" (direction mark, offset, blank, " %02X" each).
  if (rest.size() >= 7 && (rest[0] == '<' || rest[0] == '>') && rest[1] == ' ' && rest[6] == ' ') {
    unsigned offset = 0;
    bool ok = true;
    for (int i = 2; i < 6; ++i) {
      const int d = HexDigit(rest[static_cast<std::size_t>(i)]);
      if (d < 0) ok = false;
      offset = offset * 16 + static_cast<unsigned>(d < 0 ? 0 : d);
    }
    Bytes bytes;
    for (std::size_t i = 7; ok && i < rest.size(); i += 3) {
      if (i + 2 >= rest.size() || rest[i] != ' ' || HexDigit(rest[i + 1]) < 0 || HexDigit(rest[i + 2]) < 0) {
        ok = false;
        break;
      }
      bytes.push_back(static_cast<std::uint8_t>(HexDigit(rest[i + 1]) * 16 + HexDigit(rest[i + 2])));
    }
    if (ok && !bytes.empty()) {
      t.hasBytes = true;
      t.offset = offset;
      t.bytes = std::move(bytes);
      return t;
    }
  }
  t.text = rest;
  return t;
}

std::vector<Chunk> SerialChunks(const std::vector<TraceLine>& lines, std::optional<Protocol>& protocol) {
  std::vector<Chunk> chunks;
  const TraceLine* last = nullptr;
  double dayOffset = 0, previous = -1;
  for (const TraceLine& t : lines) {
    if (t.kind == LDV_TRACE_OPEN && !t.hasBytes) {
      // The open of a serial kind names the protocol of what follows.
      for (const ldv_kind& k : ldv_kinds) {
        if (k.form != LDV_NAME_PORT || t.text.rfind(std::string(k.prefix) + "/", 0) != 0) continue;
        protocol = std::string(k.protocol) == "LPS" ? Protocol::kLps : Protocol::kSlta;
      }
    }
    // A dropped message ('d') may have no bytes; serial lines always have.
    const bool drop = t.kind == LDV_TRACE_DROPPED;
    if (!drop && ((t.kind != LDV_TRACE_SERIAL_IN && t.kind != LDV_TRACE_SERIAL_OUT) || !t.hasBytes)) {
      last = nullptr;
      continue;
    }
    // A log that runs past midnight keeps its times increasing.
    if (previous >= 0 && t.timeMs + dayOffset < previous - 12 * 3600 * 1000.0) dayOffset += 24 * 3600 * 1000.0;
    const double time = t.timeMs + dayOffset;
    previous = time;
    if (t.offset != 0 && last != nullptr && last->kind == t.kind && last->stamp == t.stamp &&
        chunks.back().bytes.size() == t.offset) {
      chunks.back().bytes.insert(chunks.back().bytes.end(), t.bytes.begin(), t.bytes.end());
    } else {
      chunks.push_back(
          Chunk{t.kind == LDV_TRACE_SERIAL_IN ? Side::kAdapter : Side::kHost, time, t.stamp, t.bytes, drop, t.code});
    }
    last = &t;
  }
  return chunks;
}

std::vector<TraceLine> ParseTraceText(const std::string& text) {
  std::vector<TraceLine> lines;
  std::size_t start = 0;
  for (unsigned number = 1; start < text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto t = ParseTraceLine(line)) {
      t->number = number;
      lines.push_back(std::move(*t));
    }
    start = end + 1;
  }
  return lines;
}

namespace {

// The library's own Neuron-ID request at each open (21 bytes: local network
// management, read 6 bytes of the read-only data).
bool IsNeuronIdRequest(const Bytes& m) {
  static const std::uint8_t kRequest[21] = {0x22, 0x13, 0x70, 0x08, 0x05, 0x7F, 0, 0, 0, 0, 0,
                                            0,    0,    0,    0,    0,    0x6D, 0x01, 0, 0, 0x06};
  return m.size() == sizeof kRequest && std::equal(m.begin(), m.end(), kRequest);
}

}  // namespace

std::optional<std::vector<ReplayMessage>> ReplayPlan(const std::vector<TraceLine>& lines, std::string& error) {
  std::vector<ReplayMessage> plan;
  // Whether an open is in force; unknown until the log's first open or close
  // (a log may begin while an interface is open).
  enum class State { kUnknown, kOpen, kClosed } state = State::kUnknown;
  unsigned openLine = 0;
  const TraceLine* last = nullptr;  // the 'w' line that the next may continue
  double dayOffset = 0, previous = -1, first = 0;
  for (const TraceLine& t : lines) {
    if (t.kind == LDV_TRACE_WRITE && t.hasBytes && t.offset != 0) {
      // A continuation line of the event above.
      if (last != nullptr && last->stamp == t.stamp && t.code == last->code && !plan.empty() &&
          plan.back().line == last->number && plan.back().message.size() == t.offset)
        plan.back().message.insert(plan.back().message.end(), t.bytes.begin(), t.bytes.end());
      continue;
    }
    last = nullptr;
    if (t.kind == LDV_TRACE_OPEN && !t.hasBytes && t.code == 0) {
      if (state == State::kOpen) {
        error = "line " + std::to_string(t.number) + ": an open while the one of line " + std::to_string(openLine) +
                " is still in force: the log's opens overlap (several interfaces or handles at once), which one "
                "device cannot replay";
        return std::nullopt;
      }
      state = State::kOpen;
      openLine = t.number;
    } else if (t.kind == LDV_TRACE_CLOSE && t.code == 0) {
      state = State::kClosed;
    } else if (t.kind == LDV_TRACE_WRITE && t.code == 1 && t.hasBytes) {
      // The open's own request comes before its 'o' line; its continuation
      // lines (none: it is 21 bytes) would be left out with it.
      if (state != State::kOpen && IsNeuronIdRequest(t.bytes)) continue;
      if (previous >= 0 && t.timeMs + dayOffset < previous - 12 * 3600 * 1000.0) dayOffset += 24 * 3600 * 1000.0;
      double time = t.timeMs + dayOffset;
      if (previous >= 0 && time < previous) time = previous;
      if (plan.empty()) first = time;
      previous = time;
      plan.push_back(ReplayMessage{t.bytes, time - first, t.stamp, t.number});
      last = &t;
    }
  }
  return plan;
}

}  // namespace ldvtool
