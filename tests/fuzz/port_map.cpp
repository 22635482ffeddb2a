// Fuzz target: the text of a port-map file, parsed as the platform parses a
// user's or the system's file; what it takes must be ports 1..255 with a
// device each, and what it refuses must say why.
#include "portmap.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::map<DWORD, std::string> ports;
  std::string problem;
  const bool taken =
      vplat::ParsePortMap(std::string_view(reinterpret_cast<const char*>(data), size), &ports, &problem);
  if (taken != problem.empty()) std::abort();
  if (!taken && !ports.empty()) std::abort();
  for (const auto& [n, path] : ports)
    if (n < 1 || n > vplat::kMaxComPort || path.empty()) std::abort();
  return 0;
}
