// Fuzz target: the frames a client sends, as the daemon reads them.
#include "net_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzNetStream(NET_FROM_CLIENT, data, size);
  return 0;
}
