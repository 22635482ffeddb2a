// Reading a NET connection through the library's exports, as the tests of
// the daemon's library clients do.
#pragma once

#include <velmor/ldv.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace ldvdtest {

// The next message of a handle within 20 s, or its result code.
inline int32_t ReadOne(int32_t handle, std::vector<std::uint8_t>* out) {
  std::uint8_t buffer[300];
  for (int i = 0; i < 10000; ++i) {
    const int32_t r = ldv_read(handle, buffer, sizeof buffer);
    if (r == LDV_OK) out->assign(buffer, buffer + 2 + buffer[1]);
    if (r != LDV_NO_MESSAGE) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return LDV_NO_MESSAGE;
}

}  // namespace ldvdtest
