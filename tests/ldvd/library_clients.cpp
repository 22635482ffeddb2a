// NET/NAME through the library's exports against the real daemon and a
// simulated adapter: three clients in one process see every arrival and
// their writes reach the adapter, each in its own order; the daemon killed
// under a client is a device error, and the reopen works once a new daemon
// listens.
#include <velmor/ldv.h>
#include <vplat/vtext.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <thread>

#include "ldvd/harness.h"
#include "ldvd/library_read.h"
#include "sim/slta_adapter.h"

using namespace ldvdtest;

namespace {

class LibraryClients : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(adapter.Start()); }
  void TearDown() override { unsetenv("VELMOR_LDVD_DIR"); }
  std::unique_ptr<Daemon> StartDaemon(const std::string& dir = "") {
    auto d = std::make_unique<Daemon>(std::vector<std::string>{"lon1=SLTA/44"},
                                      std::map<std::string, std::string>{{"VELMOR_COM44", adapter.SlavePath()}}, dir);
    EXPECT_TRUE(d->WaitLog("lon1: SLTA/44 open")) << d->Log();
    setenv("VELMOR_LDVD_DIR", d->Dir().c_str(), 1);
    return d;
  }
  sim::SltaAdapter adapter;
};

TEST_F(LibraryClients, ThreeSeeEveryArrivalAndTheirWritesReachTheAdapterInOrder) {
  auto d = StartDaemon();
  const std::u16string name = u"NET/lon1";
  std::vector<int32_t> handles;
  for (int i = 0; i < 3; ++i) {
    const int32_t h = ldv_openex(name.c_str());
    ASSERT_GT(h, 0) << d->Log();
    handles.push_back(h);
    std::uint8_t id[6];
    ASSERT_EQ(ldv_neuronIDex(h, id), LDV_OK);
    EXPECT_EQ(Bytes(id, id + 6), (Bytes{0x05, 0x01, 0x23, 0x45, 0x67, 0x89}));
    EXPECT_NE(vt::ToUtf8(ldv_get_versionex(h)).find(" : shared lon1"), std::string::npos);
  }
  // No open of a library client sent a Neuron-ID request of its own: the
  // adapter saw only the daemon's.
  constexpr std::uint32_t kEach = 40;
  std::vector<std::thread> writers;
  for (int i = 0; i < 3; ++i)
    writers.emplace_back([&, i] {
      for (std::uint32_t s = 0; s < kEach; ++s) {
        const Bytes m = Numbered(std::uint8_t(i), s, 8 + s % 20);
        while (ldv_write(handles[i], m.data(), uint32_t(m.size())) == LDV_NOT_WRITTEN) std::this_thread::sleep_for(1ms);
      }
    });
  for (auto& t : writers) t.join();
  ASSERT_TRUE(adapter.WaitHostMessages(1 + 3 * kEach, 20s)) << d->Log();
  auto host = adapter.HostMessages();
  ASSERT_EQ(host.size(), 1 + 3 * kEach);
  host.erase(host.begin());  // the daemon's Neuron-ID query
  for (std::uint8_t i = 0; i < 3; ++i) {
    std::uint32_t next = 0;
    for (const auto& m : host) {
      if (m[2] != i) continue;
      EXPECT_EQ(SeqOf(Bytes(m.begin(), m.end())), next++) << "sender " << int(i);
    }
    EXPECT_EQ(next, kEach);
  }
  // The adapter loops each back: every client reads all of them, in the
  // adapter's order, then one that arrives of itself.
  ASSERT_TRUE(adapter.SendToHost({0x16, 0x03, 0x01, 0x02, 0x03}));
  host.push_back({0x16, 0x03, 0x01, 0x02, 0x03});
  for (const int32_t h : handles) {
    for (std::size_t k = 0; k < host.size(); ++k) {
      Bytes got;
      ASSERT_EQ(ReadOne(h, &got), LDV_OK) << "handle " << h << " message " << k;
      ASSERT_EQ(got, Bytes(host[k].begin(), host[k].end())) << "handle " << h << " message " << k;
    }
  }
  for (const int32_t h : handles) EXPECT_EQ(ldv_close(h), LDV_OK);
}

TEST_F(LibraryClients, TheDaemonKilledIsADeviceErrorAndTheReopenWorksAfterItsRestart) {
  auto d = StartDaemon();
  const std::string dir = d->Dir();
  ASSERT_EQ(ldv_open(u"NET/lon1"), LDV_OK) << d->Log();
  d->Stop(SIGKILL);
  Bytes got;
  EXPECT_EQ(ReadOne(0, &got), LDV_DEVICE_ERROR);
  const Bytes m = {0x70, 0x00};
  EXPECT_EQ(ldv_write(0, m.data(), 2), LDV_DEVICE_ERROR);
  EXPECT_EQ(ldv_close(0), LDV_OK);
  // Nobody listens at the socket the killed daemon left.
  EXPECT_EQ(ldv_open(u"NET/lon1"), LDV_OPEN_FAILED);

  auto again = StartDaemon(dir);
  ASSERT_EQ(ldv_open(u"NET/lon1"), LDV_OK) << again->Log();
  const Bytes request = {0x70, 0x02, 0x55, 0x66};
  ASSERT_EQ(ldv_write(0, request.data(), 4), LDV_OK);
  ASSERT_EQ(ReadOne(0, &got), LDV_OK);  // looped back by the adapter
  EXPECT_EQ(got, request);
  EXPECT_EQ(ldv_close(0), LDV_OK);
}

}  // namespace
