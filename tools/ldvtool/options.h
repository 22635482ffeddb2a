// options.h - what the commands of ldvtool share on their command lines: the
// exit codes, the report of a usage error, and the parsing of numbers and of
// messages written in hex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ladder.h"

namespace ldvtool {

// Exit codes (README "ldvtool").
enum Exit : int {
  kOk = 0,
  kUsage = 1,        // bad command line
  kOpenFailed = 2,   // bad device name, port or driver missing
  kNoAnswer = 3,     // the interface did not answer, or a device error
  kWriteFailed = 4,  // a message was not written
  kFileError = 5,    // a trace log or HTML file could not be read or written
  kSimFailed = 6,    // the simulated adapter could not start
};

// Prints "ldvtool: message" and where to find the usage; returns kUsage.
int Usage(const std::string& message, const char* command = nullptr);

// A decimal number of at most 10 digits, nothing else, not above max: the
// same 32-bit range on every platform (unsigned long is 32 bits on Windows).
bool ParseUnsigned(const std::string& s, std::uint32_t max, std::uint32_t& out);

// "120301AABB", "12:03:01:AA:BB", "12 03 01" -> bytes; nullopt when malformed.
std::optional<Bytes> ParseHex(const std::string& s);

}  // namespace ldvtool
