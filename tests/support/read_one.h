// read_one.h - the next message through ldv_read, for tests that go through
// the exports: polls for up to about limitMs (two seconds unless told), and
// returns the message cut to its length byte (empty when none came).
#pragma once

#include <velmor/ldv.h>
#include <vplat/win32.h>

#include <cstdint>
#include <vector>

inline std::vector<uint8_t> ReadOne(int32_t handle, int limitMs = 2000) {
  uint8_t buffer[300];
  for (int i = 0; i < limitMs; ++i) {
    if (ldv_read(handle, buffer, sizeof buffer) == LDV_OK) return {buffer, buffer + 2 + buffer[1]};
    Sleep(1);
  }
  return {};
}
