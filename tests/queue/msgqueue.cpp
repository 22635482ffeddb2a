/*
 * Tests a ring buffer of length-prefixed byte messages, first from one thread and then with
 * producers and a consumer running at once. Each record takes its message's length plus two bytes,
 * so the tests choose ring and message sizes that just fit or just miss. They check return codes
 * and contents, and also the queue's own counters and pointers, since space lost or a pointer left
 * astray would only show up in later calls. Put answers 0 for success and 8 for refusal, while Get
 * answers the message length or 0.
 */
#include "queue/msgqueue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Neighbouring bytes differ by 7 modulo 256, so the pattern repeats only after 256 bytes and a
// shifted or misplaced piece shows up in a comparison.
std::vector<BYTE> Message(size_t length, BYTE seed) {
  std::vector<BYTE> m(length);
  for (size_t i = 0; i < length; ++i) m[i] = BYTE(seed + i * 7);
  return m;
}

// The destructor frees the ring even when a failed ASSERT leaves the test early.
struct Queue {
  explicit Queue(DWORD size) { EXPECT_EQ(q.Init(size), 1u); }
  ~Queue() { q.Free(); }
  cMsgQueue q;
};

TEST(MsgQueue, ExactlyFullAndOneByteTooMany) {
  Queue big(4096);
  auto m = Message(4094, 1);
  EXPECT_EQ(big.q.Put(m.data(), 4094), 0u);
  EXPECT_EQ(big.q.nFree, 0u);
  EXPECT_EQ(big.q.nCount.load(), 1u);
  // The pointers also meet when the queue is empty, so only nFree and nCount tell full from empty.
  EXPECT_EQ(big.q.pRead, big.q.pWrite);
  EXPECT_EQ(big.q.Put(m.data(), 1), 8u);
  EXPECT_EQ(big.q.Put(m.data(), 0), 8u);  // the room test comes first
  std::vector<BYTE> out(4094);
  EXPECT_EQ(big.q.Get(out.data(), 4094), 4094);
  EXPECT_EQ(out, m);

  Queue other(4096);
  auto m2 = Message(4095, 2);
  // 4095 + 2 is one byte more than the ring; the refused Put must leave no partial record.
  EXPECT_EQ(other.q.Put(m2.data(), 4095), 8u);
  EXPECT_TRUE(other.q.IsEmpty());
}

TEST(MsgQueue, ZeroLengthPutStoresNothing) {
  Queue z(64);
  BYTE b = 0;
  EXPECT_EQ(z.q.Put(&b, 0), 0u);
  EXPECT_EQ(z.q.nCount.load(), 0u);
  // Not 62: no length bytes are written for an empty message either.
  EXPECT_EQ(z.q.nFree, 64u);
  EXPECT_EQ(z.q.Get(&b, 1), 0);
  EXPECT_EQ(z.q.PeekLength(), 0);
}

TEST(MsgQueue, LengthIsStoredHighByteFirst) {
  Queue w(4096);
  auto m = Message(300, 3);
  ASSERT_EQ(w.q.Put(m.data(), 300), 0u);
  // 300 is 0x012C. The ring is fresh, so the record starts at pStorage[0].
  EXPECT_EQ(w.q.pStorage[0], 0x01);
  EXPECT_EQ(w.q.pStorage[1], 0x2C);
  EXPECT_EQ(std::vector<BYTE>(w.q.pStorage + 2, w.q.pStorage + 302), m);
  EXPECT_EQ(w.q.PeekLength(), 300);
}

TEST(MsgQueue, GetNeedsRoomForTheWholeMessage) {
  Queue g(128);
  auto m = Message(10, 4);
  ASSERT_EQ(g.q.Put(m.data(), 10), 0u);
  std::vector<BYTE> out(10);
  // A buffer that is too small also yields 0, but the record stays queued and the next Get returns
  // it whole.
  EXPECT_EQ(g.q.Get(out.data(), 9), 0);
  EXPECT_EQ(g.q.nCount.load(), 1u);
  EXPECT_EQ(g.q.Get(out.data(), 10), 10);
  EXPECT_EQ(out, m);
}

TEST(MsgQueue, ClearMakesTheWholeRingFree) {
  Queue c(256);
  auto m = Message(50, 5);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c.q.Put(m.data(), 50), 0u);
  EXPECT_EQ(c.q.Clear(), 0u);
  EXPECT_EQ(c.q.nFree, c.q.nCapacity);
  EXPECT_TRUE(c.q.IsEmpty());
  // The three records took 156 of 256 bytes; 254 + 2 fits only if Clear gave all of them back.
  auto full = Message(254, 6);
  EXPECT_EQ(c.q.Put(full.data(), 254), 0u);
}

// A record may wrap at any byte of the ring: between its two length bytes,
// right after them, inside the message, or end on the ring's last byte.
TEST(MsgQueue, RecordsWrapAtEveryPosition) {
  constexpr DWORD kRing = 61;
  for (DWORD start = 0; start < kRing; ++start) {
    // The longest case is 49: its record of 51 bytes and the 7 of the second message fit into the
    // 61 together.
    for (WORD length : {WORD(1), WORD(2), WORD(7), WORD(kRing - 2 - 10)}) {
      Queue r(kRing);
      // Move both pointers to 'start' with filler records (each moves them
      // by its length + 2, at least 3 and at most the ring).
      std::vector<BYTE> sink(kRing);
      // A filler moves the pointers by at least 3, so starts 1 and 2 are reached by going round
      // once more: 1 becomes 62, done as 31 + 31.
      DWORD remaining = start < 3 ? start + kRing : start;
      if (start == 0) remaining = 0;
      while (remaining > 0) {
        const DWORD step = remaining > kRing ? remaining / 2 : remaining;
        auto filler = Message(step - 2, 9);
        ASSERT_EQ(r.q.Put(filler.data(), WORD(step - 2)), 0u);
        ASSERT_EQ(r.q.Get(sink.data(), kRing), step - 2);
        remaining -= step;
      }
      ASSERT_EQ(DWORD(r.q.pWrite - r.q.pStorage), start);
      auto a = Message(length, BYTE(start));
      // The second record shows that reading the first one left pRead exactly behind it.
      auto b = Message(5, BYTE(start + 100));
      ASSERT_EQ(r.q.Put(a.data(), length), 0u);
      ASSERT_EQ(r.q.Put(b.data(), 5), 0u);
      std::vector<BYTE> out(kRing);
      ASSERT_EQ(r.q.Get(out.data(), kRing), length) << "start " << start;
      out.resize(length);
      EXPECT_EQ(out, a) << "start " << start << " length " << length;
      out.assign(kRing, 0);
      ASSERT_EQ(r.q.Get(out.data(), kRing), 5);
      out.resize(5);
      EXPECT_EQ(out, b);
      EXPECT_EQ(r.q.nFree, kRing);
    }
  }
}

TEST(MsgQueue, QueueWithoutItsRingRefusesEverything) {
  cMsgQueue q;
  ASSERT_EQ(q.Init(32), 1u);
  // As when the heap refused the ring.
  std::free(q.pStorage);
  q.pStorage = q.pRead = q.pWrite = nullptr;
  BYTE b[4] = {1, 2, 3, 4};
  // nFree still says 32, so the refusal comes from the missing ring and not from lack of room.
  EXPECT_EQ(q.Put(b, 4), 8u);
  EXPECT_EQ(q.Put(b, 0), 8u);
  EXPECT_EQ(q.Get(b, 4), 0);
  EXPECT_EQ(q.Clear(), 0u);
  q.Free();
}

// Messages carry (producer, sequence) and a pattern derived from both, so
// the consumer can check every byte and the order per producer.
std::vector<BYTE> Tagged(int producer, uint32_t seq) {
  // Lengths run from 4 to 253; producer 1 with sequence 2 gives 4 + 85 = 89.
  const size_t length = 4 + (seq * 37 + producer * 11) % 250;
  std::vector<BYTE> m(length);
  m[0] = BYTE(producer);
  m[1] = BYTE(seq >> 16);
  m[2] = BYTE(seq >> 8);
  m[3] = BYTE(seq);
  for (size_t i = 4; i < length; ++i) m[i] = BYTE(seq ^ (i * 13) ^ producer);
  return m;
}

void RunProducersAndConsumer(int producers, uint32_t perProducer) {
  Queue t(4096);
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    // p is copied because the loop variable changes while the thread runs; the queue is shared by
    // reference.
    threads.emplace_back([&, p] {
      for (uint32_t seq = 0; seq < perProducer; ++seq) {
        auto m = Tagged(p, seq);
        while (t.q.Put(m.data(), WORD(m.size())) == 8) std::this_thread::yield();
      }
    });
  }
  std::vector<uint32_t> next(producers, 0);
  uint32_t received = 0;
  // Larger than the longest message, so a 0 from Get can only mean that the queue is empty.
  BYTE buffer[512];
  while (received < perProducer * producers) {
    const WORD n = t.q.Get(buffer, sizeof buffer);
    if (n == 0) {
      std::this_thread::yield();
      continue;
    }
    const int p = buffer[0];
    ASSERT_LT(p, producers);
    const uint32_t seq = uint32_t(buffer[1]) << 16 | uint32_t(buffer[2]) << 8 | buffer[3];
    // Order is checked within each producer only; how the producers interleave is left open.
    ASSERT_EQ(seq, next[p]) << "producer " << p;
    ASSERT_EQ(std::vector<BYTE>(buffer, buffer + n), Tagged(p, seq));
    ++next[p];
    ++received;
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(t.q.IsEmpty());
  // Checked after the joins: concurrent calls must not have lost or doubled any change to nFree.
  EXPECT_EQ(t.q.nFree, 4096u);
}

TEST(MsgQueueThreads, OneProducerOneConsumer) { RunProducersAndConsumer(1, 20000); }
// Again 20000 messages in all, but here Put calls also compete with each other.
TEST(MsgQueueThreads, SeveralProducers) { RunProducersAndConsumer(4, 5000); }

}  // namespace
