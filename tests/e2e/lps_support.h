// lps_support.h - an LPS interface end to end: the simulated LPS adapter on a
// pseudo-terminal, opened through the exports as "LPS/n", with the arrivals
// counted by a callback and the host's side of the line taken apart.
#pragma once

#include <velmor/ldv.h>
#include <vplat/hooks.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sim/lps_adapter.h"

namespace lpstest {

using sim::Bytes;
using namespace std::chrono_literals;

constexpr DWORD kPort = 23;
constexpr char16_t kDevice[] = u"LPS/23";
constexpr std::uint8_t kAck = 0x06, kNak = 0x15;
const sim::NeuronId kId = {0x01, 0x02, 0x03, 0xA4, 0xB5, 0xC6};

// Arrivals: the callback runs on the message thread and only wakes the test.
inline std::mutex arrivalsLock;
inline std::condition_variable arrivalsCv;
inline unsigned arrivals = 0;
inline void OnArrival() {
  std::lock_guard<std::mutex> lock(arrivalsLock);
  ++arrivals;
  arrivalsCv.notify_all();
}

// One unit the host wrote: a frame or an acknowledgement byte.
struct HostUnit {
  bool frame;
  Bytes bytes;
};

// Splits the host's bytes into frames and ACK/NAK bytes (the host writes
// nothing else).
inline std::vector<HostUnit> HostUnits(const Bytes& b) {
  std::vector<HostUnit> out;
  for (std::size_t i = 0; i < b.size();) {
    if (b[i] == 0x01 && i + 2 < b.size()) {
      const std::size_t size = std::size_t(b[i + 2]) + 5;
      const std::size_t end = std::min(b.size(), i + size);
      out.push_back({true, Bytes(b.begin() + std::ptrdiff_t(i), b.begin() + std::ptrdiff_t(end))});
      i = end;
    } else {
      out.push_back({false, {b[i]}});
      ++i;
    }
  }
  return out;
}

// The message carried by a frame.
inline Bytes MessageOf(const Bytes& frame) {
  Bytes m = {frame[4], std::uint8_t(frame[2] - 1)};
  m.insert(m.end(), frame.begin() + 5, frame.end() - 1);
  return m;
}

class LpsLine : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter = std::make_unique<sim::LpsAdapter>();
    adapter->Model().SetNeuronId(kId);
    ASSERT_TRUE(adapter->Start());
    PlatSetComPort(kPort, adapter->SlavePath().c_str());
    ASSERT_EQ(ldv_open(kDevice), LDV_OK);
    ASSERT_EQ(ldv_register(0, OnArrival), LDV_OK);
    // The open's Neuron-ID query (25 bytes) and the ACK of its answer.
    ASSERT_TRUE(adapter->WaitHostBytes(26, 5s));
    {
      std::lock_guard<std::mutex> lock(arrivalsLock);
      arrivals = 0;
    }
  }
  void TearDown() override {
    EXPECT_EQ(ldv_close(0), LDV_OK);
    ldv_debugmode(nullptr, 0);
    adapter.reset();
    PlatSetComPort(kPort, nullptr);
  }

  // The next message from ldv_read; waits up to `limit` for it.
  std::optional<Bytes> Take(std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::uint8_t buf[300];
      if (ldv_read(0, buf, sizeof buf) == LDV_OK) return Bytes(buf, buf + 2 + buf[1]);
      std::unique_lock<std::mutex> lock(arrivalsLock);
      const unsigned seen = arrivals;
      if (!arrivalsCv.wait_until(lock, end, [&] { return arrivals != seen; })) {
        lock.unlock();
        if (ldv_read(0, buf, sizeof buf) == LDV_OK) return Bytes(buf, buf + 2 + buf[1]);
        return std::nullopt;
      }
    }
  }
  // Writes, waiting while TxQueue is full.
  void Write(const Bytes& m) {
    for (int tries = 0; tries < 5000; ++tries) {
      if (ldv_write(0, m.data(), std::uint32_t(m.size())) == LDV_OK) return;
      std::this_thread::sleep_for(200us);
    }
    FAIL() << "TxQueue never took the message";
  }
  // Host frames after the open's query.
  std::vector<Bytes> HostFrames() {
    std::vector<Bytes> out;
    for (auto& u : HostUnits(adapter->HostBytes()))
      if (u.frame) out.push_back(u.bytes);
    out.erase(out.begin());
    return out;
  }

  std::unique_ptr<sim::LpsAdapter> adapter;
};

}  // namespace lpstest
