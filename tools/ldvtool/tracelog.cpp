// tracelog.cpp - trace log text and its serial byte lines.
#include "tracelog.h"

#include <velmor/ldv.hpp>
#include <velmor/ldvkinds.h>
#include <velmor/ldvtrace.h>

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

}  // namespace ldvtool
