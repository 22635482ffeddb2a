// Fuzz target: the SLTA/2 link protocol's receive and transmit machines on a
// scripted port (see link_harness.h).
#include "serial/slta.h"

#include "fuzz/link_harness.h"

namespace {

class Probe : public cSlta {
 public:
  using cSlta::cSlta;
  using cSlta::OnDeliver;
  using cSlta::OnRxEvent;
  using cSlta::OnServiceStart;
  using cSlta::OnTimeout;
  using cSlta::OnTxPending;
  using cSlta::WaitLimit;
  using cSlta::WatchTxPending;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzlink::RunScript<Probe>(data, size, false);
  return 0;
}
