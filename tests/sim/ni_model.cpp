// NiModel: the Neuron-ID query, loop-back, faults and the record of what
// reached it.
#include "sim/ni_model.h"

#include <thread>

#include <gtest/gtest.h>

namespace {

using sim::Bytes;
using sim::NiFault;
using sim::NiModel;
using namespace std::chrono_literals;

// Drives a NiModel directly, with no adapter or terminal in between: HandleFromHost takes one
// message and returns the answers, while counters and a queue keep what arrived. Each test builds
// its own model, so faults, IDs and counts do not carry over. The request here and the replies of
// ResponseFor are literal bytes, which checks the model against a copy that does not come from its
// own builders.
const Bytes kRequest = {0x22, 0x13, 0x70, 0x08, 0x05, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                        0x6D, 0x01, 0x00, 0x00, 0x06};

// Written out whole: appending the Neuron ID to a shorter vector made GCC 12
// warn about the copy at -O2 (a false -Warray-bounds).
Bytes ResponseFor(const sim::NeuronId& id, std::uint8_t code) {
  return {0x16, 0x15, 0x70, 0x01, 0x07, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, code, id[0], id[1], id[2], id[3], id[4], id[5]};
}

TEST(NiModel, AnswersTheNeuronIdQueryByteForByte) {
  NiModel model;
  EXPECT_EQ(NiModel::NeuronIdRequest(), kRequest);
  auto answers = model.HandleFromHost(kRequest);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], ResponseFor(NiModel::kDefaultNeuronId, 0x2D));
  ASSERT_EQ(answers[0].size(), 23u);
  // The second byte counts what follows it: 0x15 is 21, plus the first two bytes makes 23.
  EXPECT_EQ(answers[0][1] + 2u, answers[0].size());

  const sim::NeuronId id = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x42};
  model.SetNeuronId(id);
  EXPECT_EQ(model.HandleFromHost(kRequest).at(0), ResponseFor(id, 0x2D));
  EXPECT_EQ(model.NeuronIdQueries(), 2u);
}

TEST(NiModel, LoopsBackEverythingElseIncludingNearMissQueries) {
  NiModel model;
  Bytes nearMiss = kRequest;
  nearMiss[20] = 0x05;  // reads 5 bytes: not the Neuron-ID query
  for (const Bytes& m : {Bytes{0x70, 0x02, 0xAA, 0xBB}, Bytes{0x12, 0x00}, nearMiss}) {
    auto answers = model.HandleFromHost(m);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], m);
  }
  // The near miss was looped back without being counted as a query.
  EXPECT_EQ(model.NeuronIdQueries(), 0u);
  model.SetLoopback(false);
  EXPECT_TRUE(model.HandleFromHost({0x70, 0x00}).empty());
  EXPECT_EQ(model.HandleFromHost(kRequest).size(), 1u);  // the query is still answered
}

TEST(NiModel, FaultsCountDownAndClear) {
  NiModel model;
  // The count is in messages: the first reply carries 0x0D at index 16, where ResponseFor puts its
  // code, and the second is right again.
  model.InjectFault(NiFault::kWrongResponse, 1);
  EXPECT_EQ(model.HandleFromHost(kRequest).at(0)[16], 0x0D);
  EXPECT_EQ(model.HandleFromHost(kRequest).at(0)[16], 0x2D);

  // Silence uses up its count on any message, here one query and one loop-back.
  model.InjectFault(NiFault::kSilence, 2);
  EXPECT_TRUE(model.HandleFromHost(kRequest).empty());
  EXPECT_TRUE(model.HandleFromHost({0x70, 0x00}).empty());
  EXPECT_EQ(model.HandleFromHost({0x70, 0x00}).size(), 1u);

  model.InjectFault(NiFault::kSilence);  // until cleared
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(model.HandleFromHost(kRequest).empty());
  model.ClearFaults();
  // Adds up to the 11 below: 2 wrong-response queries, 3 around the counted silence, 5 silenced
  // and this one.
  EXPECT_EQ(model.HandleFromHost(kRequest).size(), 1u);
  // Silenced messages were received all the same.
  EXPECT_EQ(model.ReceivedCount(), 11u);
}

TEST(NiModel, DescriptionIsSettableUtf16) {
  NiModel model;
  EXPECT_EQ(model.GetDescription(), NiModel::kDefaultDescription);
  // U+1F600 lies outside the 16-bit range, so it takes a surrogate pair that must survive the
  // round trip.
  model.SetDescription(u"Schnittstelle \u00e4\u00f6\u00fc \U0001F600");
  EXPECT_EQ(model.GetDescription(), u"Schnittstelle \u00e4\u00f6\u00fc \U0001F600");
}

TEST(NiModel, ReceivedMessagesCanBeTakenFromAnotherThread) {
  NiModel model;
  EXPECT_FALSE(model.TakeReceived(0ms).has_value());
  // Indexes travel in one byte, so kEach must not exceed 256 or the order check below would see
  // them wrap.
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&model, t] {
      for (int i = 0; i < kEach; ++i)
        model.HandleFromHost({0x70, 0x02, static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i)});
    });
  // Next index expected from each sender; only this thread touches it, so it needs no lock.
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto m = model.TakeReceived(5s);
    ASSERT_TRUE(m.has_value());
    // Per sender, messages keep their order.
    EXPECT_EQ((*m)[3], next[(*m)[2]]++);
  }
  // A message can be taken before its HandleFromHost call has returned, so the answer count is
  // read only after the join.
  for (auto& s : senders) s.join();
  // Succeeds at once although the queue is empty: taking messages does not lower the received
  // count.
  EXPECT_TRUE(model.WaitReceived(kThreads * kEach, 0ms));
  EXPECT_EQ(model.AnswersGiven(), static_cast<std::size_t>(kThreads * kEach));
  model.ClearReceived();
  EXPECT_EQ(model.ReceivedCount(), 0u);
  EXPECT_FALSE(model.TakeReceived(0ms).has_value());
}

}  // namespace
