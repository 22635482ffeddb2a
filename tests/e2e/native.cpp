// Native interfaces end to end through the exports of libvelmor.so: the
// simulated stream driver ("LDV/LON1:") and the simulated LDV_VNI library
// ("MIP/..."), loaded by the platform as a user's own would be.
#include <velmor/ldv.h>
#include <vplat/testing.h>

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "sim_native.h"
#include "support/clock_pump.h"
#include "support/debug_capture.h"
#include "support/read_one.h"

namespace {

const std::string kVersion = "Orbenix Mini VELMOR LON Interface DLL Version 7.04 for WinCE from 02/07/2013";

std::vector<std::string> Lines(DebugCapture& capture) {
  std::vector<std::string> out;
  static const std::regex time(R"(\d\d:\d\d:\d\d\.\d\d\d)");
  for (auto& t : capture.Texts()) out.push_back(std::regex_replace(t, time, "T"));
  return out;
}

std::atomic<int> callbacks{0};
void CountCallback() { callbacks.fetch_add(1); }

struct Kind {
  const char16_t* name;
  const char16_t* library;
  // The description queries go to the device handle; a driver library's
  // handle is its own, so only the stream driver answers them.
  bool described;
};
// Printed by its name, so that test names stay the same from build to build.
inline void PrintTo(const Kind& c, std::ostream* os) { *os << vt::ToUtf8(c.name); }

class Native : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PlatRegistryLoadText(kSimStreamDriverRegistry));
    device = SimNativeDeviceOf(GetParam().library);
    ASSERT_NE(device, nullptr);
    device->Reset();
    callbacks.store(0);
  }
  void TearDown() override {
    for (int h = 0; h < 32; ++h) ldv_close(h);
    ldv_debugmode(nullptr, 0);
  }
  SimNativeDevice* device = nullptr;
};

TEST_P(Native, OpensWithNeuronIdAndDescription) {
  device->Model().SetNeuronId({0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
  device->Model().SetDescription(u"Simulated interface 1");
  ASSERT_EQ(ldv_open(GetParam().name), LDV_OK);
  uint8_t id[6];
  ASSERT_EQ(ldv_neuronID(id), LDV_OK);
  EXPECT_EQ(std::vector<uint8_t>(id, id + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(vt::ToUtf8(ldv_get_version()), GetParam().described ? kVersion + " : Simulated interface 1" : kVersion);
  EXPECT_TRUE(std::regex_match(device->EventName(), std::regex("CLdvEv[0-9A-F]{8}"))) << device->EventName();
  EXPECT_EQ(device->Model().NeuronIdQueries(), 1u);
  EXPECT_EQ(ldv_open(GetParam().name), LDV_ALREADY_OPEN);
  EXPECT_EQ(ldv_close(0), LDV_OK);
  EXPECT_EQ(ldv_close(0), LDV_NOT_OPEN);
  EXPECT_EQ(vt::ToUtf8(ldv_get_version()), kVersion);
  // The Neuron ID stays after the close.
  ASSERT_EQ(ldv_neuronID(id), LDV_OK);
  EXPECT_EQ(id[5], 6);
}

TEST_P(Native, MessagesBothWaysWithCallbackAndEvent) {
  ASSERT_EQ(ldv_open(GetParam().name), LDV_OK);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(ldv_register(0, CountCallback), LDV_OK);
  ASSERT_EQ(ldv_registerevent(0, event), LDV_OK);
  DebugCapture capture;
  ldv_debugmode(nullptr, LDV_TRACE_DEBUGGER);
  const uint8_t message[5] = {0x70, 0x03, 0xAA, 0xBB, 0xCC};
  ASSERT_EQ(ldv_write(0, message, sizeof message), LDV_OK);  // looped back by the interface
  ASSERT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(ReadOne(0), std::vector<uint8_t>(message, message + 5));
  EXPECT_EQ(callbacks.load(), 1);
  // The queue is empty now: the read reset the event.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  const uint8_t arrival[3] = {0x16, 0x01, 0x42};
  device->Arrive(arrival, sizeof arrival);
  ASSERT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(ReadOne(0), std::vector<uint8_t>(arrival, arrival + 3));
  ldv_debugmode(nullptr, 0);
  // The loop-back may be delivered before ldv_write has traced its own line:
  // the 'w' may fall anywhere among the first three, the callback's 'n' always
  // before the event's 'v'.
  auto lines = Lines(capture);
  ASSERT_EQ(lines.size(), 7u);
  const std::string w = "VELMOR: w T  1  > 0000  70 03 AA BB CC\n";
  const auto at = std::find(lines.begin(), lines.begin() + 3, w);
  ASSERT_NE(at, lines.begin() + 3) << "no write line among the first three";
  std::rotate(lines.begin(), at, at + 1);
  const std::vector<std::string> expected = {
      w, "VELMOR: n T  0  \n", "VELMOR: v T  0  \n",
      "VELMOR: r T  0  < 0000  70 03 AA BB CC\n", "VELMOR: n T  0  \n", "VELMOR: v T  0  \n",
      "VELMOR: r T  0  < 0000  16 01 42\n"};
  EXPECT_EQ(lines, expected);
  // The close sets the event a last time and forgets it.
  ResetEvent(event);
  EXPECT_EQ(ldv_close(0), LDV_OK);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  CloseHandle(event);
}

TEST_P(Native, SilentInterfaceFailsAfterTwoRequests) {
  device->Model().InjectFault(sim::NiFault::kSilence);
  DebugCapture capture;
  ldv_debugmode(nullptr, LDV_TRACE_DEBUGGER);
  {
    ClockPump pump;
    EXPECT_EQ(ldv_open(GetParam().name), LDV_DEVICE_ERROR);
  }
  ldv_debugmode(nullptr, 0);
  EXPECT_EQ(device->Model().NeuronIdQueries(), 2u);
  EXPECT_EQ(vt::ToUtf8(ldv_get_version()), kVersion);
  auto lines = Lines(capture);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[lines.size() - 2], "VELMOR: c T  0  \n");
  EXPECT_EQ(lines.back(), "VELMOR: o T -3  " + vt::ToUtf8(GetParam().name) + "\r\n");
  // The connection is closed; another open of it works.
  device->Model().ClearFaults();
  EXPECT_EQ(ldv_open(GetParam().name), LDV_OK);
}

TEST_P(Native, WrongResponseIsNotAcceptedAndPollingGoesOn) {
  device->Model().InjectFault(sim::NiFault::kWrongResponse, 1);
  ClockPump pump;
  EXPECT_EQ(ldv_open(GetParam().name), LDV_OK);
  EXPECT_EQ(device->Model().NeuronIdQueries(), 2u);
  uint8_t id[6];
  ASSERT_EQ(ldv_neuronID(id), LDV_OK);
  EXPECT_EQ(id[0], sim::NiModel::kDefaultNeuronId[0]);
}

TEST_P(Native, DescriptionQueries) {
  device->SetFaults(SIM_FAULT_NO_DESCRIPTION);
  ASSERT_EQ(ldv_open(GetParam().name), LDV_OK);
  EXPECT_EQ(vt::ToUtf8(ldv_get_version()), kVersion);
  ldv_close(0);
  device->SetFaults(SIM_FAULT_ONLY_FIRST_DESCRIPTION);
  device->Model().SetDescription(std::u16string(300, u'd'));  // cut to fit 255 characters
  ASSERT_EQ(ldv_open(GetParam().name), LDV_OK);
  const std::string d = vt::ToUtf8(ldv_get_version());
  if (GetParam().described) {
    EXPECT_EQ(d.size(), 255u);
    EXPECT_EQ(d.substr(0, kVersion.size() + 4), kVersion + " : d");
  } else {
    EXPECT_EQ(d, kVersion);
  }
}

TEST_P(Native, DeviceErrorIsReportedOnceAndClearedByTheNextOpen) {
  ASSERT_EQ(ldv_open(GetParam().name), LDV_OK);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(ldv_register(0, CountCallback), LDV_OK);
  ASSERT_EQ(ldv_registerevent(0, event), LDV_OK);
  device->SetFaults(SIM_FAULT_READ_ABORT);
  ASSERT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
  uint8_t buffer[32] = {0x70, 0x00};
  EXPECT_EQ(ldv_read(0, buffer, sizeof buffer), LDV_DEVICE_ERROR);
  EXPECT_EQ(ldv_write(0, buffer, 2), LDV_DEVICE_ERROR);
  EXPECT_EQ(ldv_registerevent(0, event), LDV_DEVICE_ERROR);
  EXPECT_EQ(ldv_register(0, CountCallback), LDV_OK);
  EXPECT_EQ(callbacks.load(), 1);
  // The backend is closed already; the service still ends on close.
  EXPECT_EQ(device->Opens(), 0u);
  EXPECT_EQ(ldv_close(0), LDV_OK);
  EXPECT_EQ(ldv_open(GetParam().name), LDV_OK);
  EXPECT_EQ(ldv_write(0, buffer, 2), LDV_OK);
  EXPECT_EQ(ReadOne(0), (std::vector<uint8_t>{0x70, 0x00}));
  CloseHandle(event);
}

TEST_P(Native, WriteErrors) {
  ASSERT_EQ(ldv_open(GetParam().name), LDV_OK);
  device->SetFaults(SIM_FAULT_WRITE_ERROR);
  const uint8_t m[2] = {0x70, 0x00};
  device->SetWriteError(ERROR_OPERATION_ABORTED);
  DebugCapture capture;
  ldv_debugmode(nullptr, LDV_TRACE_DEBUGGER);
  // 995 left by the driver or the library: refused as a device error.
  EXPECT_EQ(ldv_write(0, m, 2), LDV_DEVICE_ERROR);
  device->SetWriteError(ERROR_GEN_FAILURE);
  EXPECT_EQ(ldv_write(0, m, 2), LDV_NOT_WRITTEN);
  ldv_debugmode(nullptr, 0);
  // A failed write does not mark a device error.
  device->SetFaults(SIM_FAULT_NONE);
  EXPECT_EQ(ldv_write(0, m, 2), LDV_OK);
  EXPECT_EQ(ReadOne(0), std::vector<uint8_t>(m, m + 2));
  auto lines = Lines(capture);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "VELMOR: w T  0  > 0000  70 00\n");
}

TEST_P(Native, OpenCloseOpenIsServedByTheSameThread) {
  auto threads = [] {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory();
    return n;
  };
  ASSERT_EQ(ldv_open(GetParam().name), LDV_OK);
  const size_t before = threads();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ldv_close(0), LDV_OK);
    ASSERT_EQ(ldv_open(GetParam().name), LDV_OK);
    const uint8_t m[3] = {0x70, 0x01, uint8_t(i)};
    ASSERT_EQ(ldv_write(0, m, 3), LDV_OK);
    EXPECT_EQ(ReadOne(0), std::vector<uint8_t>(m, m + 3));
  }
  EXPECT_EQ(threads(), before);
}

TEST_P(Native, OpenexHandlesAndFailedOpenexFreesItsSlot) {
  const int32_t first = ldv_openex(GetParam().name);
  EXPECT_EQ(first, 1);
  device->SetFaults(SIM_FAULT_OPEN_FAILS);
  EXPECT_EQ(ldv_openex(GetParam().name), LDV_OPEN_FAILED);
  const int32_t second = ldv_openex(GetParam().name);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(ldv_close(first), LDV_OK);
  EXPECT_EQ(ldv_close(second), LDV_OK);
  EXPECT_EQ(ldv_close(second), LDV_NOT_OPEN);
  EXPECT_EQ(ldv_close(3), LDV_NO_SUCH_HANDLE);
}

TEST_P(Native, ConcurrentOpensOfOneConnectionAreKeptApart) {
  std::atomic<int> ok{0}, already{0};
  std::vector<HANDLE> threads;
  struct Arg {
    const char16_t* name;
    std::atomic<int>* ok;
    std::atomic<int>* already;
  } arg{GetParam().name, &ok, &already};
  for (int i = 0; i < 4; ++i) {
    threads.push_back(CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
      auto* a = static_cast<Arg*>(p);
      const int32_t r = ldv_open(a->name);
      if (r == LDV_OK) a->ok->fetch_add(1);
      if (r == LDV_ALREADY_OPEN) a->already->fetch_add(1);
      return 0;
    }, &arg, 0, nullptr));
  }
  for (HANDLE t : threads) {
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  }
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(already.load(), 3);
  EXPECT_EQ(device->Model().NeuronIdQueries(), 1u);
}

TEST_P(Native, OpenAndCloseAtTheSameTimeAreKeptApart) {
  struct Arg {
    const char16_t* name;
    int32_t result;
  };
  for (int round = 0; round < 10; ++round) {
    Arg open{GetParam().name, 99}, close{nullptr, 99};
    HANDLE opener = CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
      auto* a = static_cast<Arg*>(p);
      a->result = ldv_open(a->name);
      return 0;
    }, &open, 0, nullptr);
    HANDLE closer = CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
      static_cast<Arg*>(p)->result = ldv_close(0);
      return 0;
    }, &close, 0, nullptr);
    WaitForSingleObject(opener, INFINITE);
    WaitForSingleObject(closer, INFINITE);
    CloseHandle(opener);
    CloseHandle(closer);
    ASSERT_EQ(open.result, LDV_OK) << "round " << round;
    // Either the close came first (1 before the connection existed, 3 before
    // the open; the interface is open now) or it closed the whole open (0, and
    // it is closed now); never half of one.
    ASSERT_TRUE(close.result == LDV_NO_SUCH_HANDLE || close.result == LDV_NOT_OPEN || close.result == LDV_OK)
        << close.result;
    EXPECT_EQ(ldv_close(0), close.result == LDV_OK ? LDV_NOT_OPEN : LDV_OK) << "round " << round;
  }
}

TEST_P(Native, SilentLineRenewsItsWaitAtTheDeadline) {
  ASSERT_EQ(ldv_open(GetParam().name), LDV_OK);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(ldv_registerevent(0, event), LDV_OK);
  // Past several 10-second deadlines.
  for (int i = 0; i < 5; ++i) PlatAdvanceTickCount(10001);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  const uint8_t arrival[2] = {0x16, 0x00};
  device->Arrive(arrival, 2);
  ASSERT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(ReadOne(0), std::vector<uint8_t>(arrival, arrival + 2));
  CloseHandle(event);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Native,
                         ::testing::Values(Kind{u"LDV/LON1:", u"libvelmor_simldv.so", true},
                                           Kind{u"MIP/sim0", u"LDV_VNI.DLL", false}),
                         [](const auto& info) { return info.index == 0 ? std::string("StreamDriver") : std::string("Library"); });

}  // namespace

namespace {

// "MIP/SIMn" opens a simulated device of its own: what arrives on one reaches
// only its connection, and a shared-device open beside them is unaffected.
TEST(OwnDevices, EachOpenOfSimNHasItsOwnDevice) {
  SimNativeDevice* one = SimOwnDeviceOf(1);
  SimNativeDevice* two = SimOwnDeviceOf(2);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  ASSERT_NE(one, two);
  EXPECT_EQ(SimOwnDeviceOf(0), nullptr);
  EXPECT_EQ(SimOwnDeviceOf(kSimOwnDevices + 1), nullptr);
  const int32_t h1 = ldv_openex(u"MIP/SIM1");
  const int32_t h2 = ldv_openex(u"MIP/SIM2");
  const int32_t shared = ldv_openex(u"MIP/SIM65");  // past the last: the shared device
  ASSERT_GT(h1, 0);
  ASSERT_GT(h2, 0);
  ASSERT_GT(shared, 0);
  EXPECT_EQ(one->Opens(), 1u);
  EXPECT_EQ(two->Opens(), 1u);
  const uint8_t m1[] = {0x16, 0x01, 0x01}, m2[] = {0x16, 0x01, 0x02};
  one->Arrive(m1, sizeof m1);
  two->Arrive(m2, sizeof m2);
  EXPECT_EQ(ReadOne(h1), std::vector<uint8_t>(m1, m1 + 3));
  EXPECT_EQ(ReadOne(h2), std::vector<uint8_t>(m2, m2 + 3));
  uint8_t b[300];
  EXPECT_EQ(ldv_read(h1, b, sizeof b), LDV_NO_MESSAGE);
  EXPECT_EQ(ldv_read(shared, b, sizeof b), LDV_NO_MESSAGE);
  for (int32_t h : {h1, h2, shared}) EXPECT_EQ(ldv_close(h), LDV_OK);
  EXPECT_EQ(one->Opens(), 0u);
}

}  // namespace
