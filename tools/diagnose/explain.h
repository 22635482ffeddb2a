// explain.h - why an open or a write failed, worked out now: the diagnosis
// behind <velmor/diagnose.h>, for the C interface and for ldvtool.
#pragma once

#include <velmor/diagnose.h>
#include <velmor/ldvkinds.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace diagnose {

struct Explanation {
  int reason = VELMOR_REASON_NONE_FOUND;  // VELMOR_REASON_*
  std::string text;  // first line "cannot open ...", then lines indented by two spaces; no final newline
};

Explanation ExplainOpen(const std::string& device, std::int32_t result);
Explanation ExplainWrite(const std::string& device, std::int32_t result, const std::uint8_t* message,
                         std::size_t length);

// The port number of a serial device name as the library takes it: 1..255
// without a leading zero. kLeadingZero: a number 1..255, written "05".
enum class PortForm { kOk, kLeadingZero, kBad };
PortForm ParsePortNumber(const std::string& s, std::uint32_t& port);

// A remote NET name ("NET/HOST:PORT/NAME", rest the text after "NET/"):
// its form, the token's source, the TCP connection and the TLS check made
// as the library makes them (remote.cpp; Linux).
Explanation ExplainRemote(const std::string& name, const std::string& rest, std::int32_t result);

// The kind of a device name's prefix ("SLTA"), null for none.
const ldv_kind* FindKind(const std::string& prefix);
bool IsSerialKind(const std::string& kind);

}  // namespace diagnose
