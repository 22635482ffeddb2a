// options.cpp - the command-line helpers that every command uses.
#include "options.h"

#include <cctype>
#include <cstdio>

namespace ldvtool {

int Usage(const std::string& message, const char* command) {
  std::fprintf(stderr, "ldvtool: %s\n", message.c_str());
  std::fprintf(stderr, "Run 'ldvtool %s--help' for the usage.\n",
               command ? (std::string(command) + " ").c_str() : "");
  return kUsage;
}

bool ParseUnsigned(const std::string& s, std::uint32_t max, std::uint32_t& out) {
  // The length check comes first so that n cannot overflow in the loop, and an empty string does
  // not pass as 0.
  if (s.empty() || s.size() > 10) return false;
  std::uint64_t n = 0;  // ten digits fit: at most 9999999999
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + std::uint64_t(c - '0');
  }
  // A number can have ten digits and still be too large: with max 4294967295, "4294967296" is
  // refused here. The caller's out keeps its old value on every failure.
  if (n > max) return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}

std::optional<Bytes> ParseHex(const std::string& s) {
  std::string digits;
  for (char c : s) {
    if (c == ':' || c == ' ' || c == '-' || c == ',') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    digits += c;
  }
  // Separators are dropped before the digits are paired, so they need not fall on byte boundaries:
  // "1:203" gives 12 03. An odd number of digits, or separators alone, is malformed.
  if (digits.empty() || digits.size() % 2) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace ldvtool
