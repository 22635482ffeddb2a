// Fuzz target: the LPS link protocol's receive and transmit machines on a
// scripted port (see link_harness.h).
#include "serial/lps.h"

#include "fuzz/link_harness.h"
#include "support/link_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzlink::RunScript<LinkProbe<cLps>>(data, size, true);
  return 0;
}
