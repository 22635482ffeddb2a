// Fuzz target: the frames a daemon sends, as the library reads them.
#include "net_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzNetStream(NET_FROM_DAEMON, data, size);
  return 0;
}
