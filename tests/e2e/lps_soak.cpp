// A long run of an LPS interface through the exports, messages both ways at
// once, on a line with the faults that the protocol is built to survive: one
// flipped bit in the command, payload or checksum of a few per cent of the
// frames (either direction), lost ACKs (either direction) and garbage in
// front of adapter frames. Every message must arrive unchanged, once and in
// order, except those that a side gave up after its last try.
//
// Messages each way: 10000, or VELMOR_LPS_SOAK_MESSAGES; 5000 under the
// sanitizers.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lps_support.h"
#include "support/clock_pump.h"

namespace {

using namespace lpstest;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr unsigned kDefaultMessages = 5000;
#else
constexpr unsigned kDefaultMessages = 10000;
#endif

unsigned MessageCount() {
  if (const char* v = std::getenv("VELMOR_LPS_SOAK_MESSAGES")) return unsigned(std::strtoul(v, nullptr, 10));
  return kDefaultMessages;
}

constexpr std::uint8_t kHostCmd = 0x70, kAdapterCmd = 0x71, kSentinel = 0x7F;

// Message number `tag` of a stream: its number in 4 bytes, then 0 to 29 bytes
// that depend on it.
Bytes Message(std::uint8_t cmd, unsigned tag) {
  const std::size_t extra = (tag * 7u) % 30u;
  Bytes m = {cmd, std::uint8_t(4 + extra), std::uint8_t(tag >> 24), std::uint8_t(tag >> 16),
             std::uint8_t(tag >> 8), std::uint8_t(tag)};
  for (std::size_t i = 0; i < extra; ++i) m.push_back(std::uint8_t(tag * 31u + i * 13u));
  return m;
}

unsigned TagOf(const Bytes& m) {
  return m.size() < 6 ? ~0u : (unsigned(m[2]) << 24) | (unsigned(m[3]) << 16) | (unsigned(m[4]) << 8) | m[5];
}

struct StreamCheck {
  unsigned delivered = 0, corrupted = 0, duplicatesOrReordered = 0, missing = 0;
  void Check(const std::vector<Bytes>& got, std::uint8_t cmd, unsigned count) {
    long last = -1;
    for (const Bytes& m : got) {
      if (m == sim::NiModel::NeuronIdRequest()) continue;  // the open's query
      if (!m.empty() && m[0] == kSentinel) continue;
      const unsigned tag = TagOf(m);
      if (m.empty() || m[0] != cmd || tag >= count || m != Message(cmd, tag)) {
        ++corrupted;
        continue;
      }
      if (long(tag) <= last) {
        ++duplicatesOrReordered;
        continue;
      }
      missing += unsigned(long(tag) - last - 1);
      last = long(tag);
      ++delivered;
    }
    missing += unsigned(long(count) - 1 - last);
  }
};

using LpsSoak = LpsLine;

TEST_F(LpsSoak, MessagesBothWaysSurviveTheLineFaults) {
  const unsigned count = MessageCount();
  adapter->Model().SetLoopback(false);
  adapter->SetAckTimeout(10ms);
  adapter->SetRandomFaults({.flipPerMille = 30, .loseAckPerMille = 20, .garbagePerMille = 30, .seed = 20130207});
  // The host's 100 ms time-outs pass in about 12 ms; faster, and a loaded
  // machine makes the host time out while the adapter's ACK is on its way.
  ClockPump pump(2);
  const auto start = std::chrono::steady_clock::now();

  bool sentinelOut = false;
  std::thread writer([&] {
    for (unsigned i = 0; i < count; ++i) Write(Message(kHostCmd, i));
    // Messages leave one at a time: once a sentinel is through, every earlier
    // message has been delivered or given up. A full TxQueue is still ahead
    // of the first sentinel: wait as long as messages keep arriving, and
    // send another sentinel only when the line has gone quiet (this one was
    // given up).
    for (unsigned k = 0; k < 50 && !sentinelOut; ++k) {
      Write({kSentinel, 0x01, std::uint8_t(k)});
      for (;;) {
        const auto got = adapter->Model().Received();
        for (const auto& m : got) sentinelOut |= !m.empty() && m[0] == kSentinel;
        if (sentinelOut || !adapter->Model().WaitReceived(got.size() + 1, 2s)) break;
      }
    }
  });

  // The application reads as the messages come: at most kWindow of them are
  // on their way or waiting in the receive queue (which holds about a
  // hundred; a full queue drops what arrives, as it must, and that is not
  // what this run measures).
  constexpr std::size_t kWindow = 40;
  std::vector<Bytes> fromAdapter;
  for (unsigned i = 0; i < count; ++i) {
    while (i >= fromAdapter.size() + kWindow) {
      auto m = Take(2000ms);
      if (!m) break;  // a message given up: the window moves on
      fromAdapter.push_back(*m);
    }
    ASSERT_TRUE(adapter->SendToHost(Message(kAdapterCmd, i)));
  }
  bool sentinelIn = false;
  for (unsigned k = 0; k < 50 && !sentinelIn; ++k) {
    adapter->SendToHost({kSentinel, 0x01, std::uint8_t(k)});
    while (auto m = Take(2000ms)) {
      fromAdapter.push_back(*m);
      if ((*m)[0] == kSentinel) {
        sentinelIn = true;
        break;
      }
    }
  }
  writer.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(sentinelIn) << "the adapter's stream never drained";
  ASSERT_TRUE(sentinelOut) << "the host's stream never drained";

  StreamCheck toHost, toAdapter;
  toHost.Check(fromAdapter, kAdapterCmd, count);
  toAdapter.Check(adapter->Model().Received(), kHostCmd, count);
  const auto c = adapter->Counters();
  const auto r = adapter->RandomFaultCounts();

  EXPECT_EQ(toHost.corrupted, 0u);
  EXPECT_EQ(toAdapter.corrupted, 0u);
  EXPECT_EQ(toHost.duplicatesOrReordered, 0u);
  EXPECT_EQ(toAdapter.duplicatesOrReordered, 0u);
  // The adapter counts its give-ups; the host's show as messages missing at
  // the adapter. Beyond those, ACKs carry no sequence number: when a side
  // resends only because the other's ACK came late, the ACK of the repetition
  // is taken for its next frame, which is lost if the line damaged it. The
  // protocol cannot tell; such losses are rare and counted, never corrupted,
  // duplicated or out of order.
  EXPECT_GE(toHost.missing, c.givenUp);
  EXPECT_LE(toAdapter.missing + toHost.missing, count / 100) << "give-ups are rare at these rates";
  EXPECT_GT(r.bitFlips, 0u);
  EXPECT_GT(r.acksLost, 0u);
  EXPECT_GT(r.garbageRuns, 0u);

  std::printf(
      "[ soak     ] %u messages each way in %.2f s: host->adapter %u delivered, %u given up; "
      "adapter->host %u delivered, %u missing (%llu given up by the adapter, %llu adapter time-outs)\n"
      "[ soak     ] faults: %llu flipped bits, %llu lost ACKs, %llu garbage runs; "
      "adapter NAKs sent %llu / received %llu, adapter resends %llu, repeats ignored %llu\n",
      count, seconds, toAdapter.delivered, toAdapter.missing, toHost.delivered, toHost.missing,
      (unsigned long long)c.givenUp, (unsigned long long)c.ackTimeouts,
      (unsigned long long)r.bitFlips, (unsigned long long)r.acksLost, (unsigned long long)r.garbageRuns,
      (unsigned long long)c.naksSent, (unsigned long long)c.naksReceived, (unsigned long long)c.resends,
      (unsigned long long)c.repeatsIgnored);
  RecordProperty("host_to_adapter_given_up", int(toAdapter.missing));
  RecordProperty("adapter_to_host_given_up", int(toHost.missing));
  RecordProperty("bit_flips", int(r.bitFlips));
  RecordProperty("acks_lost", int(r.acksLost));
}

}  // namespace
